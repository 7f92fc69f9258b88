import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DeviceApp, DeviceInfo } from '../ipc/records';
import { NEW, OLD, phone, SOURCE_APPS, stub, TOOLS } from '../../tests/support/phones';
import { DEBOUNCE_MS, PhoneWatch, POLL_MS, UNPLUGGED_DURING_READ_TEXT, type PhoneApi } from './phone_watch';

/** A stand-in back end whose phones a test changes as it goes; every call is logged. */
function backend(phones: DeviceInfo[], apps: Record<string, DeviceApp[]> = {}) {
  const calls: string[] = [];
  const state = { phones, apps, tools: TOOLS, watch: true as boolean | 'fail', listAppsGate: null as Promise<void> | null };
  let connection: (() => void) | null = null;
  const log = <T>(name: string, value: () => T): Promise<T> => {
    calls.push(name);
    return Promise.resolve().then(value);
  };
  const api: PhoneApi = {
    inspect_environment: () => log('inspect_environment', () => state.tools),
    start_device_watch: () => log('start_device_watch', () => {
      if (state.watch === 'fail') throw { code: 'x', message: 'нет' };
      return state.watch;
    }),
    connected_device_ids: () => log('connected_device_ids', () => state.phones.map((p) => p.udid)),
    list_devices: () => log('list_devices', () => state.phones),
    list_apps: async (udid) => {
      calls.push(`list_apps ${udid}`);
      if (state.listAppsGate) await state.listAppsGate;
      return state.apps[udid] ?? [];
    },
    device_preview: (udid) => log(`device_preview ${udid}`, () => 'data:image/png;base64,AA=='),
    placeholder_scan_supported: () => log('placeholder_scan_supported', () => true),
    listen_connection: async (handler) => {
      connection = handler;
      return () => (connection = null);
    },
    record_version_sightings: async () => null,
  };
  return { api, calls, state, event: () => connection?.(), count: (name: string) => calls.filter((c) => c === name).length };
}

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

let watches: PhoneWatch[] = [];
const make = (b: ReturnType<typeof backend>, hooks = {}, win: EventTarget | null = null) => {
  const doc = { hidden: false, addEventListener() {}, removeEventListener() {} };
  const w = new PhoneWatch(b.api, hooks, doc as unknown as Document, win);
  watches.push(w);
  return { w, doc };
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const w of watches) w.close();
  watches = [];
  vi.useRealTimers();
});

// Guards against a page that starts again beside connected phones taking "not read yet" for "none".
describe('listed', () => {
  it.each([
    ['two phones', [OLD, NEW], false],
    ['no phone', [], false],
    ['the phone service refused', [OLD, NEW], true],
  ] as const)('only once the first question is answered: %s', async (_why, phones, refused) => {
    const b = backend([...phones]);
    const ask = b.api.connected_device_ids;
    let release = () => {};
    const gate = new Promise<void>((ok) => (release = ok));
    b.api.connected_device_ids = () => gate.then(() => (refused ? Promise.reject({ code: 'apple_driver', message: 'нет службы' }) : ask()));
    const { w } = make(b);
    expect(w.state.listed).toBe(false);
    const done = w.refresh(false, true);
    await flush();
    expect(w.state.listed).toBe(false);
    release();
    await done;
    expect(w.state).toMatchObject({ listed: true, phones: refused ? [] : phones, refreshError: refused ? 'нет службы' : '' });
  });
});

describe('refresh', () => {
  it('requests during a refresh, one visible and one plain, give exactly one more, visible and forced', async () => {
    const b = backend([OLD]);
    const { w } = make(b);
    const first = w.refresh(false, true);
    void w.refresh(true, false);
    void w.refresh(false, false);
    expect(w.state.scanning).toBe(true);
    let sawScanning = false;
    const off = w.subscribe(() => (sawScanning ||= w.state.scanning));
    await first;
    await flush();
    off();
    expect(b.count('connected_device_ids')).toBe(2);
    // Forced: the same phones are listed again rather than skipped.
    expect(b.count('list_devices')).toBe(2);
    expect(sawScanning).toBe(true);
    expect(w.state.scanning).toBe(false);
  });

  // Guards against a press during a refresh on a focus or a timer showing nothing until that refresh ends.
  it('a press during a slow refresh spins at once and without a break until the refresh it queued ends', async () => {
    const b = backend([OLD, NEW]);
    const list = b.api.list_devices;
    const gates: Array<() => void> = [];
    b.api.list_devices = () => new Promise<void>((ok) => gates.push(ok)).then(list);
    const { w } = make(b);
    const seen: boolean[] = [];
    w.subscribe(() => seen.push(w.state.scanning));
    const background = w.refresh(false, true);
    await flush();
    expect(gates).toHaveLength(1);
    void w.refresh(true, true);
    expect(w.state.scanning).toBe(true);
    gates[0]!();
    await flush();
    // The first refresh has ended and the queued one waits for its own listing.
    expect(gates).toHaveLength(2);
    expect(w.state.scanning).toBe(true);
    gates[1]!();
    await background;
    await flush();
    expect(b.count('list_devices')).toBe(2);
    expect(w.state.scanning).toBe(false);
    // From the press: on once, off once.
    const from = seen.indexOf(true);
    expect(from).toBeGreaterThanOrEqual(0);
    expect(seen.slice(from).filter((v, i, all) => i > 0 && v !== all[i - 1])).toEqual([false]);
  });

  it('ten connection events within 200 ms give one refresh, 250 ms after the last', async () => {
    const b = backend([OLD]);
    const { w } = make(b);
    w.setActive(true);
    await flush();
    const before = b.count('connected_device_ids');
    for (let i = 0; i < 10; i++) {
      b.event();
      await vi.advanceTimersByTimeAsync(20);
    }
    expect(b.count('connected_device_ids')).toBe(before);
    await vi.advanceTimersByTimeAsync(250);
    expect(b.count('connected_device_ids')).toBe(before + 1);
  });

  const watchCases: Array<[boolean | 'fail', number, string]> = [
    [true, 0, 'the watch runs: no poll'],
    [false, 3, 'no watch: a plain refresh every 10 s'],
    ['fail', 3, 'the watch failed: the poll runs too'],
  ];
  it.each(watchCases)('watch answer %s → %i polls in 30 s (%s)', async (answer, polls) => {
    const b = backend([OLD]);
    b.state.watch = answer;
    const { w } = make(b);
    w.setActive(true);
    await flush();
    const before = b.count('connected_device_ids');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(b.count('connected_device_ids') - before).toBe(polls);
    w.setActive(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(b.count('connected_device_ids') - before).toBe(polls);
  });

  it('a hidden document skips the poll only when the watch answered false', async () => {
    for (const [answer, polls] of [[false, 0], ['fail', 1]] as const) {
      const b = backend([OLD]);
      b.state.watch = answer;
      const { w, doc } = make(b);
      w.setActive(true);
      await flush();
      doc.hidden = true;
      const before = b.count('connected_device_ids');
      await vi.advanceTimersByTimeAsync(10_000);
      expect(b.count('connected_device_ids') - before).toBe(polls);
    }
  });

  it('an untrusted phone is retried after 5, 10, 20, 30, 30 s, and from 5 s again after trust', async () => {
    const b = backend([{ ...OLD, accessible: false }]);
    const { w } = make(b);
    w.setActive(true);
    await flush();
    const times: number[] = [];
    const start = Date.now();
    const orig = b.api.connected_device_ids;
    b.api.connected_device_ids = () => {
      times.push(Date.now() - start);
      return orig();
    };
    await vi.advanceTimersByTimeAsync(95_000);
    expect(times).toEqual([5_000, 15_000, 35_000, 65_000, 95_000]);
    b.state.phones = [OLD];
    b.state.apps = { [OLD.udid]: SOURCE_APPS };
    await vi.advanceTimersByTimeAsync(30_000);
    expect(w.state.phones[0]!.accessible).toBe(true);
    // Trusted now: read automatically.
    await flush();
    expect(w.state.scans[OLD.udid]!.apps).toHaveLength(SOURCE_APPS.length);
    b.state.phones = [{ ...OLD, accessible: false }];
    times.length = 0;
    await w.refresh(false, true);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(times).toEqual([125_000, 130_000]);
  });

  it('a missing device tool fails the refresh with its text until a good refresh', async () => {
    const b = backend([OLD]);
    // The App Store tool is not a phone tool: its absence is not named here.
    b.state.tools = [
      { name: 'idevice_id', available: true },
      { name: 'ideviceinfo', available: false },
      { name: 'ideviceinstaller', available: false },
      { name: 'ipatool', available: false },
    ];
    const text =
      'Подключение к iPhone недоступно: не найдены программы ideviceinfo, ideviceinstaller. ' +
      'Установите пакеты libimobiledevice-utils и ideviceinstaller и перезапустите программу.';
    const { w } = make(b);
    await w.refresh(true, true);
    expect(w.state.refreshError).toBe(text);
    await w.refresh(false, false);
    expect(w.state.refreshError).toBe(text);
    b.state.tools = TOOLS;
    await w.refresh(false, true);
    expect(w.state.refreshError).toBe('');
  });

  it('one refresh for each return of the keyboard, though the window tells the page of it twice', async () => {
    // The fault: WebKitGTK's page hears two focus events, with no blur between, for one return of
    // the keyboard, and each had the phones asked for and listed again.
    const b = backend([OLD, NEW]);
    const win = new EventTarget();
    const { w } = make(b, {}, win);
    w.setActive(true);
    await flush();
    const asked = () => ['connected_device_ids', 'inspect_environment', 'list_devices'].map(b.count);
    const tell = async (...names: string[]) => {
      for (const name of names) win.dispatchEvent(new Event(name));
      await flush();
    };
    expect(asked()).toEqual([1, 1, 1]);
    await tell('blur', 'focus', 'focus');
    expect(asked()).toEqual([2, 2, 2]);
    await tell('focus');
    expect(asked()).toEqual([2, 2, 2]);
    await tell('blur', 'focus');
    expect(asked()).toEqual([3, 3, 3]);
    // Away and back twice while one refresh runs: the second return may find other phones.
    await tell('blur', 'focus', 'focus', 'blur', 'focus', 'focus');
    expect(asked()).toEqual([5, 5, 5]);
    // A page that stopped watching hears no focus at all.
    w.setActive(false);
    await tell('blur', 'focus');
    expect(asked()).toEqual([5, 5, 5]);
  });

  // Guards against a poll that lands while a return of the keyboard lists the phones having them
  // all listed again once that listing ends.
  type Asked = 'connected_device_ids' | 'list_devices';
  const pollCases: Array<[string, Asked, 'nothing' | 'plug' | 'event', [number, number, number], number]> = [
    ['the listing is sent after the poll and answers it', 'connected_device_ids', 'nothing', [2, 2, 2], 2],
    ['a phone plugged in before the listing is sent is in the listing that answers the poll', 'connected_device_ids', 'plug', [2, 2, 2], 3],
    ['the listing was sent before the poll: only asked again whether the phones changed', 'list_devices', 'nothing', [3, 2, 2], 2],
    ['the listing was sent before the poll and a phone plugged in after it: listed again', 'list_devices', 'plug', [3, 3, 3], 3],
    ['a change event while the listing is out: listed again, once with the poll', 'list_devices', 'event', [3, 3, 3], 2],
  ];
  it.each(pollCases)('a poll during the listing on a return of the keyboard: %s', async (_why, held, meanwhile, expected, shown) => {
    const b = backend([OLD, NEW]);
    b.state.watch = false;
    const win = new EventTarget();
    const { w } = make(b, {}, win);
    w.setActive(true);
    await flush();
    const asked = () => ['connected_device_ids', 'inspect_environment', 'list_devices'].map(b.count);
    expect(asked()).toEqual([1, 1, 1]);
    // The return's question is held with the answer it had when it was asked.
    const ask = b.api[held] as () => Promise<unknown>;
    let release = () => {};
    const gate = new Promise<void>((ok) => (release = ok));
    b.api[held] = (() => {
      b.api[held] = ask as never;
      const answer = ask();
      return gate.then(() => answer);
    }) as never;
    win.dispatchEvent(new Event('focus'));
    await flush();
    expect(b.calls.at(-1)).toBe(held);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    if (meanwhile === 'plug') b.state.phones = [OLD, NEW, phone('third')];
    if (meanwhile === 'event') {
      b.event();
      await vi.advanceTimersByTimeAsync(DEBOUNCE_MS);
    }
    release();
    await flush();
    expect(asked()).toEqual(expected);
    expect(w.state.phones).toHaveLength(shown);
  });

  it('three phones: only the first two accessible ones are read and previewed', async () => {
    const third = phone('third');
    const b = backend([{ ...OLD, accessible: false }, NEW, phone('second'), third]);
    const { w } = make(b);
    w.setActive(true);
    await flush();
    await vi.advanceTimersByTimeAsync(10);
    const reads = b.calls.filter((c) => c.startsWith('list_apps') || c.startsWith('device_preview'));
    expect(new Set(reads)).toEqual(new Set([`list_apps ${NEW.udid}`, 'list_apps second', `device_preview ${NEW.udid}`, 'device_preview second']));
  });
});

describe('reads', () => {
  it('a phone unplugged during its read stores nothing and fails with the unplugged text', async () => {
    const b = backend([OLD], { [OLD.udid]: SOURCE_APPS });
    let release = () => {};
    b.state.listAppsGate = new Promise((r) => (release = r));
    const { w } = make(b);
    await w.refresh(false, true);
    const read = w.readPhoneApps(OLD, true);
    const again = w.readPhoneApps(OLD, true);
    expect(again).toBe(read);
    w.apply([]);
    release();
    await expect(read).rejects.toThrow(UNPLUGGED_DURING_READ_TEXT);
    expect(w.state.scans).toEqual({});
    expect(w.state.reads).toEqual({});
  });

  it('a failed read keeps its text as the phone\'s error', async () => {
    const b = backend([OLD]);
    b.api.list_apps = async () => {
      throw { code: 'device', message: 'Телефон не ответил.' };
    };
    const { w } = make(b);
    await w.refresh(false, true);
    await expect(w.readPhoneApps(OLD, true)).rejects.toMatchObject({ message: 'Телефон не ответил.' });
    expect(w.state.reads[OLD.udid]).toEqual({ loading: false, error: 'Телефон не ответил.' });
  });

  it('roles follow the reads: the phone with placeholders becomes the target', async () => {
    const b = backend([NEW, OLD], { [OLD.udid]: SOURCE_APPS, [NEW.udid]: [stub('p', 'P', '1')] });
    const { w } = make(b);
    w.setActive(true);
    await flush();
    await vi.advanceTimersByTimeAsync(10);
    expect(w.state.roles).toEqual({ sourceId: OLD.udid, targetId: NEW.udid, manual: false });
  });

  it('the source leaving is told, so its ticked apps can stay', async () => {
    const gone: string[] = [];
    const b = backend([OLD, NEW]);
    const { w } = make(b, { sourceGone: (udid: string) => gone.push(udid) });
    await w.refresh(false, true);
    b.state.phones = [NEW];
    await w.refresh(false, true);
    expect(gone).toEqual([OLD.udid]);
  });
});

/**
 * One phone, X, comes and goes beside OLD while the page polls; every question about the phones
 * waits for a step to answer it. `answer` lets the oldest question through with the phones as they
 * were when it was asked, `fresh` with the phones as they are now, `fail` refuses it; `poll` is the
 * poll's plain request and `return` a return of the keyboard's forced one. Afterwards every question
 * still out, and every one asked after it, is answered as asked until the page's work ends.
 */
type Step = 'plug' | 'unplug' | 'poll' | 'return' | 'answer' | 'fresh' | 'fail';
const X = phone('x');

interface Replayed {
  shown: boolean;
  connected: boolean;
  // Whether a request came after X last changed and after the last refused question: its work must
  // show X exactly when X is connected.
  owed: boolean;
  refreshError: string;
}

/**
 * Runs the steps on a page that first listed the phones as they stood; where a step cannot be taken
 * (a plug of a connected phone, an answer with no question out) it gives that step's index instead.
 */
async function replay(xAtStart: boolean, steps: readonly Step[]): Promise<Replayed | number> {
  let connected = xAtStart;
  let holding = false;
  const waiting: Array<{ x: boolean; settle: (x: boolean | 'fail') => void }> = [];
  const listed = (x: boolean) => (x ? [OLD, X] : [OLD]);
  const ask = <T>(answer: (x: boolean) => T): Promise<T> =>
    holding
      ? new Promise<T>((ok, no) =>
          waiting.push({ x: connected, settle: (x) => (x === 'fail' ? no({ code: 'device', message: 'Телефон не ответил.' }) : ok(answer(x))) }),
        )
      : Promise.resolve(answer(connected));
  const api: PhoneApi = {
    inspect_environment: async () => TOOLS,
    start_device_watch: async () => false,
    connected_device_ids: () => ask((x) => listed(x).map((p) => p.udid)),
    list_devices: () => ask(listed),
    list_apps: async () => [],
    device_preview: async () => null,
    placeholder_scan_supported: async () => true,
    listen_connection: async () => () => {},
    record_version_sightings: async () => null,
  };
  const w = new PhoneWatch(api, {}, null, null);
  try {
    await w.refresh(false, true);
    holding = true;
    // The page is at work until it waits for a question (one at a time) or has ended every request.
    let working = 0;
    const quiet = async () => {
      for (let n = 0; waiting.length === 0 && working > 0; n++) {
        if (n === 1_000) throw new Error(`${steps.join(' ')}: the page neither asks nor ends`);
        await Promise.resolve();
      }
    };
    let lastChange = -1;
    let lastRequest = -1;
    let lastRefusal = -1;
    for (const [i, step] of steps.entries()) {
      if (step === 'poll' || step === 'return') {
        working++;
        void w.refresh(false, step === 'return').finally(() => working--);
        lastRequest = i;
      } else if (step === 'plug' || step === 'unplug') {
        if (connected === (step === 'plug')) return i;
        connected = step === 'plug';
        lastChange = i;
      } else {
        const next = waiting.shift();
        if (!next || (step === 'fresh' && next.x === connected)) return i;
        if (step === 'fail') lastRefusal = i;
        next.settle(step === 'answer' ? next.x : step === 'fresh' ? connected : 'fail');
      }
      await quiet();
    }
    for (let n = 0; working > 0; n++) {
      if (n === 20) throw new Error(`${steps.join(' ')}: the page asks on and on`);
      const next = waiting.shift()!;
      next.settle(next.x);
      await quiet();
    }
    const shown = w.state.phones.some((p) => p.udid === X.udid);
    return { shown, connected, owed: lastRequest > Math.max(lastChange, lastRefusal), refreshError: w.state.refreshError };
  } finally {
    w.close();
  }
}

// Guards against a phone unplugged between the page's question and its listing, or plugged in
// while a poll's question is out, staying unlisted until a later poll or for good.
describe('a phone connected at a poll is listed by it', () => {
  const cases: Array<[string, boolean, Step[]]> = [
    ['unplugged while the question is out, plugged back while the listing is out, a poll meanwhile', true, ['return', 'unplug', 'answer', 'plug', 'poll']],
    ['unplugged while the listing is out, plugged back after it, then a poll', true, ['return', 'answer', 'unplug', 'fresh', 'plug', 'poll']],
    ['found by a poll, unplugged before its listing, back before the next poll', false, ['plug', 'poll', 'unplug', 'answer', 'answer', 'plug', 'poll']],
    ['unplugged, the listing that followed failed, back before the next poll', true, ['unplug', 'poll', 'answer', 'fail', 'plug', 'poll']],
    ['plugged in while a poll\'s question is out, before the next poll: not left to the poll after', false, ['poll', 'plug', 'poll', 'answer']],
  ];
  it.each(cases)('%s', async (_why, xAtStart, steps) => {
    expect(await replay(xAtStart, steps)).toEqual({ shown: true, connected: true, owed: true, refreshError: '' });
  });

  // Every run of five steps after a refresh starts, the phone there or not at first. The page's work
  // after the last step must show X exactly when X is connected, if a request came after X last
  // changed and after the last refusal.
  it('every short run of plugs, unplugs, requests and answers after a refresh starts', { timeout: 60_000 }, async () => {
    const lost: string[] = [];
    let taken = 0;
    // Depth first; a run that cannot take a step ends every run that begins as it does up to there.
    const explore = async (xAtStart: boolean, steps: Step[]): Promise<number> => {
      // The refresh that starts them and five steps.
      if (steps.length < 1 + 5) {
        for (const step of ['plug', 'unplug', 'poll', 'return', 'answer', 'fresh', 'fail'] as const) {
          const blocked = await explore(xAtStart, [...steps, step]);
          if (blocked < steps.length) return blocked;
        }
        return steps.length;
      }
      const r = await replay(xAtStart, steps);
      if (typeof r === 'number') return r;
      taken++;
      if (r.owed && r.shown !== r.connected) lost.push(`${xAtStart ? 'x' : '-'} ${steps.join(' ')}`);
      return steps.length;
    };
    for (const xAtStart of [false, true]) {
      for (const start of ['poll', 'return'] as const) await explore(xAtStart, [start]);
    }
    expect(lost).toEqual([]);
    // Most runs can be taken: the steps reached the page's questions rather than finding none out.
    expect(taken).toBeGreaterThan(8_000);
  });
});
