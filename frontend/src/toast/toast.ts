// One toast for the whole page: a newer text replaces the shown one at once
// and gets the full time; there is no queue.

export const TOAST_MS = 2600;

let text = '';
let timer: ReturnType<typeof setTimeout> | null = null;
const hosts: object[] = [];
const watchers = new Set<() => void>();

function changed(): void {
  for (const watch of [...watchers]) watch();
}

export function show_toast(message: string): void {
  text = message;
  if (timer !== null) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    text = '';
    changed();
  }, TOAST_MS);
  changed();
}

export function toast_text(): string {
  return text;
}

export function watch_toasts(watch: () => void): () => void {
  watchers.add(watch);
  return () => watchers.delete(watch);
}

export function add_toast_host(host: object): void {
  hosts.push(host);
  changed();
}

export function remove_toast_host(host: object): void {
  const at = hosts.indexOf(host);
  if (at >= 0) hosts.splice(at, 1);
  changed();
}

/** Several places mount a host; only the first one mounted draws. */
export function is_drawing_host(host: object): boolean {
  return hosts[0] === host;
}
