// A poll that asks again on every beat while its answers change, and ever less often while they
// change nothing: a download standing still or a journal with no news costs a question every few
// seconds instead of one or two a second. The first changed answer brings the full beat back.

export class PollRest {
  private every = 1;
  private beats = 0;

  /** `most`: the longest wait, in beats. */
  constructor(private readonly most: number) {}

  /** Called on each beat of the poll's timer: whether to ask now. */
  due(): boolean {
    if (++this.beats < this.every) return false;
    this.beats = 0;
    return true;
  }

  /** What the answer to the last question brought. */
  answered(changed: boolean): void {
    this.every = changed ? 1 : Math.min(this.every * 2, this.most);
  }
}
