// The phone half of the transfer page: which iPhones are connected, what each
// holds, one screen picture per phone, and which one gives and which one
// receives. A plain object so that its timers and awaits can be driven by
// tests; the page draws from its state and is told of every change.
import { error_text } from '../ipc/errors';
import type { DeviceApp, DeviceInfo, ToolState } from '../ipc/records';
import { device_set_key, needs_device_read } from '../shared/device_set';
import { on_window_return } from '../shared/window_return';
import type { PhoneScan, ReadState } from './phone_view';
import { assign_roles, choose_role, NO_ROLES, placeholder_counts, swap_roles, type PhoneRoles } from './roles';

/** The device tools come from Debian's packages, linked beside the program by its build. */
export function tools_missing_text(names: readonly string[]): string {
  return (
    `Подключение к iPhone недоступно: не найдены программы ${names.join(', ')}. ` +
    'Установите пакеты libimobiledevice-utils и ideviceinstaller и перезапустите программу.'
  );
}
export const UNPLUGGED_TEXT = 'iPhone отключён.';
export const UNPLUGGED_DURING_READ_TEXT = 'iPhone отключён во время чтения. Подключите его снова.';

export const DEBOUNCE_MS = 250;
export const POLL_MS = 10_000;
export const UNTRUSTED_FIRST_MS = 5_000;
export const UNTRUSTED_MAX_MS = 30_000;

/** The back-end commands this half uses; tests hand in their own. */
export interface PhoneApi {
  inspect_environment(): Promise<ToolState[]>;
  start_device_watch(): Promise<boolean>;
  connected_device_ids(): Promise<string[]>;
  list_devices(): Promise<DeviceInfo[]>;
  list_apps(udid: string): Promise<DeviceApp[]>;
  device_preview(udid: string): Promise<string | null>;
  placeholder_scan_supported(): Promise<boolean>;
  listen_connection(handler: () => void): Promise<() => void>;
  record_version_sightings(apps: DeviceApp[]): Promise<unknown>;
}

export interface PhoneHooks {
  /** A forced read stored a scan: that phone's icons are read again. */
  forcedRead?(udid: string): void;
  /** The source phone left the list; its selected apps must stay. */
  sourceGone?(udid: string): void;
  /** Whether an installation of a run works now (automatic work pauses). */
  installBusy?(): boolean;
}

export interface PhoneState {
  phones: DeviceInfo[];
  roles: PhoneRoles;
  scans: Record<string, PhoneScan>;
  reads: Record<string, ReadState>;
  previews: Record<string, string>;
  scanning: boolean;
  refreshError: string;
  placeholderScanSupported: boolean;
  /**
   * Whether the phones were asked for once, well or not. Until then the empty list says nothing:
   * a page that starts again beside two connected phones must not greet the person as if none were.
   */
  listed: boolean;
}

type Timer = ReturnType<typeof setTimeout>;

function same_devices(a: readonly DeviceInfo[], b: readonly DeviceInfo[]): boolean {
  if (a.length !== b.length) return false;
  return a.every((p, i) => {
    const q = b[i]!;
    return p.udid === q.udid && p.name === q.name && p.model === q.model && p.iosVersion === q.iosVersion && p.accessible === q.accessible && p.activationDate === q.activationDate;
  });
}

const pick = <T>(map: Record<string, T>, keep: ReadonlySet<string>): Record<string, T> =>
  Object.fromEntries(Object.entries(map).filter(([k]) => keep.has(k)));

export class PhoneWatch {
  state: PhoneState = {
    phones: [],
    roles: NO_ROLES,
    scans: {},
    reads: {},
    previews: {},
    scanning: false,
    refreshError: '',
    placeholderScanSupported: false,
    listed: false,
  };

  private closed = false;
  private active = false;
  private runShown = false;
  private listeners = new Set<() => void>();
  private generations = new Map<string, number>();
  private inflight = new Map<string, { generation: number; read: Promise<PhoneScan> }>();
  private autoMarks = new Set<string>();
  private previewMarks = new Set<string>();
  // The phones the last listing held; null while none was taken or what is shown is no longer it.
  private listingKey: string | null = null;
  private running = false;
  private again = false;
  private againVisible = false;
  // A plain request (the poll) that came during a refresh and that no question of that refresh,
  // asked after it, has answered yet.
  private pollUnanswered = false;
  private untrustedDelay = UNTRUSTED_FIRST_MS;
  private debounce: Timer | null = null;
  private poll: ReturnType<typeof setInterval> | null = null;
  private untrusted: Timer | null = null;
  private unlisten: (() => void) | null = null;
  private unlistenReturn: (() => void) | null = null;
  private autoChain: Promise<void> = Promise.resolve();
  private activation = 0;

  constructor(
    private readonly api: PhoneApi,
    private readonly hooks: PhoneHooks = {},
    private readonly doc: Pick<Document, 'hidden' | 'addEventListener' | 'removeEventListener'> | null = typeof document === 'undefined' ? null : document,
    private readonly win: Pick<Window, 'addEventListener' | 'removeEventListener'> | null = typeof window === 'undefined' ? null : window,
  ) {
    api.placeholder_scan_supported().then(
      (v) => this.setPlaceholderSupport(v === true),
      () => this.setPlaceholderSupport(false),
    );
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<PhoneState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private setPlaceholderSupport(value: boolean): void {
    if (this.closed || value === this.state.placeholderScanSupported) return;
    this.set({ placeholderScanSupported: value });
    this.reassign();
  }

  private reassign(): void {
    const roles = assign_roles(this.state.roles, this.state.phones, placeholder_counts(this.state.scans));
    const r = this.state.roles;
    if (roles.sourceId !== r.sourceId || roles.targetId !== r.targetId || roles.manual !== r.manual) this.set({ roles });
  }

  // ---------- lifecycle ----------

  private readonly onReturn = () => {
    if (this.doc?.hidden) return;
    void this.refresh(false, true);
  };

  /** The tab became active (true) or was left (false). */
  setActive(active: boolean): void {
    if (this.closed || active === this.active) return;
    this.active = active;
    const activation = ++this.activation;
    if (!active) {
      this.stopTriggers();
      return;
    }
    this.api.listen_connection(() => this.connectionChanged()).then(
      (stop) => {
        if (this.active && this.activation === activation && !this.closed) this.unlisten = stop;
        else stop();
      },
      () => {},
    );
    this.api.start_device_watch().then(
      (watching) => {
        if (this.active && this.activation === activation && !this.closed && watching !== true) this.startPoll(true);
      },
      () => {
        if (this.active && this.activation === activation && !this.closed) this.startPoll(false);
      },
    );
    if (this.win) this.unlistenReturn = on_window_return(this.win, this.onReturn);
    void this.refresh(false, true);
    this.automatic();
  }

  /** A run is shown (automatic reads pause) or ended; a run back at the start reads both phones again. */
  setRunShown(shown: boolean, backHome = false): void {
    this.runShown = shown;
    if (backHome) this.autoMarks.clear();
    if (!shown) this.automatic();
  }

  /** The installation of a run stopped being busy: automatic work goes on. */
  installIdle(): void {
    this.automatic();
    this.scheduleUntrusted();
  }

  close(): void {
    this.stopTriggers();
    this.closed = true;
    this.listeners.clear();
  }

  private stopTriggers(): void {
    this.unlisten?.();
    this.unlisten = null;
    if (this.debounce !== null) clearTimeout(this.debounce);
    this.debounce = null;
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = null;
    if (this.untrusted !== null) clearTimeout(this.untrusted);
    this.untrusted = null;
    this.unlistenReturn?.();
    this.unlistenReturn = null;
  }

  private connectionChanged(): void {
    if (!this.active || this.closed) return;
    if (this.debounce !== null) clearTimeout(this.debounce);
    this.debounce = setTimeout(() => {
      this.debounce = null;
      void this.refresh(false, true);
    }, DEBOUNCE_MS);
  }

  private startPoll(onlyVisible: boolean): void {
    if (this.poll !== null) clearInterval(this.poll);
    this.poll = setInterval(() => {
      if (onlyVisible && this.doc?.hidden) return;
      void this.refresh(false, false);
    }, POLL_MS);
  }

  private busy(): boolean {
    return this.hooks.installBusy?.() ?? false;
  }

  private scheduleUntrusted(): void {
    if (this.untrusted !== null) clearTimeout(this.untrusted);
    this.untrusted = null;
    if (!this.state.phones.some((p) => !p.accessible)) {
      this.untrustedDelay = UNTRUSTED_FIRST_MS;
      return;
    }
    if (!this.active || this.closed || this.busy()) return;
    this.untrusted = setTimeout(() => {
      this.untrusted = null;
      this.untrustedDelay = Math.min(this.untrustedDelay * 2, UNTRUSTED_MAX_MS);
      void this.refresh(false, true).then(() => {
        if (this.untrusted === null) this.scheduleUntrusted();
      });
    }, this.untrustedDelay);
  }

  // ---------- refresh ----------

  /**
   * One refresh at a time; a visible or forced request meanwhile becomes one forced repeat. A plain
   * one (the poll) asks only whether the phones changed, which a listing sent after it answers in
   * full; one that came after the listing was sent is asked again once, plain.
   */
  async refresh(visible: boolean, force: boolean): Promise<void> {
    if (this.closed) return;
    if (this.running) {
      if (!visible && !force) {
        this.pollUnanswered = true;
        return;
      }
      this.again = true;
      // A press during a refresh on a focus or a timer is taken now: the spinner turns from the
      // press until the repeat it queued ends, not only once that repeat starts.
      if (visible) {
        this.againVisible = true;
        if (!this.state.scanning) this.set({ scanning: true });
      }
      return;
    }
    this.running = true;
    this.pollUnanswered = false;
    if (visible && !this.state.scanning) this.set({ scanning: true });
    try {
      const ids = await this.api.connected_device_ids();
      if (this.closed) return;
      const answered = new Set(ids);
      if (this.state.phones.some((p) => !answered.has(p.udid))) {
        // What is shown is no longer the listing filed: should the listing below fail, a phone
        // dropped here and plugged back before the next poll must still find no listing holding it.
        this.listingKey = null;
        this.apply(this.state.phones.filter((p) => answered.has(p.udid)));
      }
      const key = device_set_key(ids);
      if (needs_device_read(this.listingKey, key, force, visible)) {
        const tools = await this.api.inspect_environment();
        if (this.closed) return;
        const missing = tools.filter((t) => t.name !== 'ipatool' && !t.available).map((t) => t.name);
        if (missing.length > 0) throw new Error(tools_missing_text(missing));
        let phones: DeviceInfo[] = [];
        if (ids.length > 0) {
          const listing = this.api.list_devices();
          // Asked after any poll that came so far: its answer is as fresh as that poll's would be.
          this.pollUnanswered = false;
          phones = await listing;
        }
        if (this.closed) return;
        // Filed under the phones the listing holds, which the back end read anew, not under the
        // question's answer: a phone unplugged between the two and plugged back before the next
        // poll is then one that poll finds missing from the listing, and lists.
        this.listingKey = device_set_key(phones.map((p) => p.udid));
        this.apply(phones);
      }
      if (visible && !this.busy()) {
        for (const phone of this.firstTwo()) this.readPhoneApps(phone, true).catch(() => {});
      }
      if (this.state.refreshError !== '') this.set({ refreshError: '' });
    } catch (error) {
      if (this.closed) return;
      this.set({ refreshError: error_text(error) });
    } finally {
      this.running = false;
      if (!this.closed) {
        if (!this.state.listed) this.set({ listed: true });
        if (this.state.scanning && !this.againVisible) this.set({ scanning: false });
        if (this.again) {
          const v = this.againVisible;
          this.again = false;
          this.againVisible = false;
          await this.refresh(v, true);
        } else if (this.pollUnanswered) {
          await this.refresh(false, false);
        }
      }
    }
  }

  private firstTwo(): DeviceInfo[] {
    return this.state.phones.filter((p) => p.accessible).slice(0, 2);
  }

  /** Takes a new phone list in. */
  apply(list: DeviceInfo[]): void {
    if (this.closed) return;
    const old = this.state.phones;
    const listed = new Set(list.map((p) => p.udid));
    for (const p of old) {
      if (listed.has(p.udid)) continue;
      this.generations.set(p.udid, (this.generations.get(p.udid) ?? 0) + 1);
      this.autoMarks.delete(p.udid);
      this.previewMarks.delete(p.udid);
    }
    const phones = same_devices(old, list) ? old : list;
    const scans = pick(this.state.scans, listed);
    const reads = pick(this.state.reads, listed);
    const previews = pick(this.state.previews, listed);
    const oldSource = this.state.roles.sourceId;
    const roles = assign_roles(this.state.roles, phones, placeholder_counts(scans));
    const changed = phones !== old;
    this.set({ phones, scans, reads, previews, roles });
    if (oldSource !== '' && !listed.has(oldSource)) this.hooks.sourceGone?.(oldSource);
    if (changed) {
      this.scheduleUntrusted();
      this.automatic();
    }
  }

  // ---------- reads ----------

  private valid(udid: string, generation: number): boolean {
    return !this.closed && this.state.phones.some((p) => p.udid === udid) && (this.generations.get(udid) ?? 0) === generation;
  }

  readPhoneApps(phone: DeviceInfo, force: boolean): Promise<PhoneScan> {
    const udid = phone.udid;
    const generation = this.generations.get(udid) ?? 0;
    if (!this.valid(udid, generation)) return Promise.reject(new Error(UNPLUGGED_TEXT));
    const flying = this.inflight.get(udid);
    if (flying && flying.generation === generation) return flying.read;
    const scan = this.state.scans[udid];
    if (!force && scan) return Promise.resolve(scan);
    this.set({ reads: { ...this.state.reads, [udid]: { loading: true } } });
    const read = (async () => {
      try {
        const apps = await this.api.list_apps(udid);
        this.api.record_version_sightings(apps).catch(() => {});
        if (!this.valid(udid, generation)) throw new Error(UNPLUGGED_DURING_READ_TEXT);
        if (force) this.hooks.forcedRead?.(udid);
        const device = this.state.phones.find((p) => p.udid === udid) ?? phone;
        const stored: PhoneScan = { device, apps };
        const scans = { ...this.state.scans, [udid]: stored };
        this.set({ scans, reads: { ...this.state.reads, [udid]: { loading: false } } });
        this.reassign();
        return stored;
      } catch (error) {
        if (this.valid(udid, generation)) {
          this.set({ reads: { ...this.state.reads, [udid]: { loading: false, error: error_text(error) } } });
        }
        throw error;
      } finally {
        const entry = this.inflight.get(udid);
        if (entry && entry.generation === generation) this.inflight.delete(udid);
      }
    })();
    this.inflight.set(udid, { generation, read });
    return read;
  }

  /** Reads and previews of newly seen phones, one after another, while nothing else needs the phones. */
  private automatic(): void {
    if (!this.active || this.closed || this.runShown || this.busy()) return;
    for (const phone of this.firstTwo()) {
      if (!this.previewMarks.has(phone.udid)) {
        this.previewMarks.add(phone.udid);
        const generation = this.generations.get(phone.udid) ?? 0;
        this.api.device_preview(phone.udid).then(
          (url) => {
            if (url !== null && this.valid(phone.udid, generation)) this.set({ previews: { ...this.state.previews, [phone.udid]: url } });
          },
          () => {},
        );
      }
      if (this.autoMarks.has(phone.udid)) continue;
      this.autoMarks.add(phone.udid);
      this.autoChain = this.autoChain.then(() => {
        const now = this.state.phones.find((p) => p.udid === phone.udid);
        if (!now || !now.accessible || this.closed) return;
        return this.readPhoneApps(now, true).then(
          () => {},
          () => {},
        );
      });
    }
  }

  // ---------- roles ----------

  swap(): void {
    this.set({ roles: swap_roles(this.state.roles) });
  }

  chooseRole(role: 'source' | 'target'): void {
    this.set({ roles: choose_role(this.state.roles, role) });
  }
}
