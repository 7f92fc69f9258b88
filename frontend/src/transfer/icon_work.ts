// The list's icons, read from the phones, and the catalog report with the
// icons the service asks for. All of it lives as long as the page.
import { error_text } from '../ipc/errors';
import type { AppIcon, DeviceApp, IconItem, IconUploadResult, SeenApp, SeenDevice } from '../ipc/records';
import type { PhoneScan } from './phone_view';
import { is_placeholder_app } from './roles';
import {
  catalog_report_apps,
  catalog_report_key,
  chunks,
  drop_blank_icons,
  new_blank_state,
  seen_device_of,
  split_icon_requests,
  type BlankState,
  type StoreStatuses,
} from './store_states';

export const ICON_BATCH = 16;
export const LATE_RETRY_MS = 45_000;

export interface IconApi {
  get_app_icons(udid: string, bundleIds: string[]): Promise<AppIcon[]>;
  catalog_report(udid: string, apps: SeenApp[], device: SeenDevice | null): Promise<string[]>;
  catalog_icons(items: IconItem[]): Promise<IconUploadResult>;
}

interface Known {
  url: string;
  /** The phone it came from; null for a library icon. */
  from: string | null;
}

export interface IconState {
  icons: Record<string, string>;
  reading: boolean;
  error: string;
  /** Some icons did not come: the note with "Повторить" shows (unless reading). */
  failed: boolean;
  retry: number;
}

export class IconWork {
  private current: IconState = { icons: {}, reading: false, error: '', failed: false, retry: 0 };
  /** The icons map is built again only when read: a pass changes it once per batch of 16, the page reads it once a frame. */
  private iconsStale = false;

  get state(): IconState {
    if (this.iconsStale) {
      this.iconsStale = false;
      const icons: Record<string, string> = {};
      for (const [id, k] of this.known) icons[id] = k.url;
      this.current = { ...this.current, icons };
    }
    return this.current;
  }

  private known = new Map<string, Known>();
  private library = new Map<string, string>();
  private asked = new Map<string, Set<string>>();
  private failedIds = new Map<string, Set<string>>();
  private blanks = new Map<string, BlankState>();
  private passId = 0;
  private guard = false;
  private sent = new Set<string>();
  private needIcons = new Map<string, string>();
  private readForUpload = new Set<string>();
  private uploadFailures = new Map<string, number>();
  private uploading = false;
  private lateTimers = new Map<string, ReturnType<typeof setTimeout>>();
  /** The next pass is the late retry's: it reads again, unseen, only what did not come. */
  private lateAsked = false;
  private closed = false;
  private listeners = new Set<() => void>();
  /** The scans as last seen, for reading placeholders and the upload. */
  private scans: Readonly<Record<string, PhoneScan>> = {};
  /** Raised when something was read or uploaded, so the rest is tried once more. */
  uploadTick = 0;

  constructor(private readonly api: IconApi) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    if (this.closed) return;
    let failed = false;
    for (const set of this.failedIds.values()) if (set.size > 0) failed = true;
    this.current = { ...this.current, failed };
    this.iconsStale = true;
    for (const l of [...this.listeners]) l();
  }

  private patch(p: Partial<IconState>): void {
    this.current = { ...this.state, ...p };
    this.changed();
  }

  close(): void {
    this.closed = true;
    for (const t of this.lateTimers.values()) clearTimeout(t);
    this.lateTimers.clear();
    this.listeners.clear();
  }

  /** Icons from the library: they never replace one already known. */
  seedLibrary(icons: Readonly<Record<string, string | null>>): void {
    let any = false;
    for (const [id, url] of Object.entries(icons)) {
      if (!url) continue;
      this.library.set(id, url);
      if (!this.known.has(id)) {
        this.known.set(id, { url, from: null });
        any = true;
      }
    }
    if (any) this.changed();
  }

  /** Icons of apps added from the library: shown as given. */
  addIcons(icons: Readonly<Record<string, string | null>>): void {
    for (const [id, url] of Object.entries(icons)) if (url) this.known.set(id, { url, from: null });
    this.changed();
  }

  private set_of(map: Map<string, Set<string>>, udid: string): Set<string> {
    let set = map.get(udid);
    if (!set) map.set(udid, (set = new Set()));
    return set;
  }

  /** Reads icons from one phone; blank pictures come back as null and withdraw what they had shown. */
  async readIcons(udid: string, ids: string[]): Promise<AppIcon[]> {
    const placeholders = this.placeholders(udid);
    const answer = await this.api.get_app_icons(udid, ids);
    if (this.closed) return answer;
    let blank = this.blanks.get(udid);
    if (!blank) this.blanks.set(udid, (blank = new_blank_state()));
    const { icons, retracted } = drop_blank_icons(blank, answer, placeholders);
    for (const { bundleId, dataUrl } of retracted) {
      const k = this.known.get(bundleId);
      if (!k || k.url !== dataUrl || k.from !== udid) continue;
      const lib = this.library.get(bundleId);
      if (lib) this.known.set(bundleId, { url: lib, from: null });
      else {
        this.known.delete(bundleId);
        this.set_of(this.failedIds, udid).add(bundleId);
      }
    }
    for (const icon of icons) if (icon.dataUrl) this.known.set(icon.bundleId, { url: icon.dataUrl, from: udid });
    this.changed();
    return icons;
  }

  // A pass reads a phone of thousands of apps in batches of 16: its placeholders are found once per scan.
  private placeholderSets = new WeakMap<readonly DeviceApp[], Set<string>>();
  private placeholders(udid: string): Set<string> {
    const apps = this.scans[udid]?.apps ?? [];
    let set = this.placeholderSets.get(apps);
    if (!set) this.placeholderSets.set(apps, (set = new Set(apps.filter(is_placeholder_app).map((a) => a.bundleId))));
    return set;
  }

  private isBlank(url: string): boolean {
    for (const b of this.blanks.values()) if (b.blank.has(url)) return true;
    return false;
  }

  /** A forced read of a phone: its icons are read again. */
  forgetPhone(udid: string): void {
    this.lateAsked = false;
    this.asked.delete(udid);
    this.failedIds.delete(udid);
    this.changed();
  }

  /** "Повторить": everything is asked again. */
  retry(): void {
    this.lateAsked = false;
    this.asked.clear();
    this.failedIds.clear();
    this.readForUpload.clear();
    this.patch({ error: '', retry: this.state.retry + 1 });
  }

  /**
   * The scans changed: start the late retry of a newly scanned phone, drop the gone ones'. The
   * retry calls `onLate` only when it has something to ask again: each call draws the whole page
   * again, and a page at rest must not be drawn for nothing.
   */
  setScans(scans: Readonly<Record<string, PhoneScan>>, onLate: () => void): void {
    this.scans = scans;
    for (const [udid, timer] of this.lateTimers) {
      if (!Object.hasOwn(scans, udid)) {
        clearTimeout(timer);
        this.lateTimers.delete(udid);
      }
    }
    for (const udid of Object.keys(scans)) {
      if (this.lateTimers.has(udid)) continue;
      this.lateTimers.set(
        udid,
        setTimeout(() => {
          if (this.closed || !Object.hasOwn(this.scans, udid)) return;
          const failed = this.failedIds.get(udid);
          const asked = this.asked.get(udid);
          // A pass cut short by an error left its batch unasked: the retry asks it again.
          let again = this.current.error !== '';
          if (failed && asked) for (const id of failed) again = asked.delete(id) || again;
          for (const [id, phone] of this.needIcons) {
            if (phone !== udid) continue;
            this.readForUpload.delete(id);
            again = true;
          }
          if (!again) return;
          this.lateAsked = true;
          onLate();
        }, LATE_RETRY_MS),
      );
    }
  }

  /** The reading pass over the list (target phone first). A newer pass replaces it. */
  async readPass(order: readonly string[], candidateIds: readonly string[]): Promise<void> {
    const id = ++this.passId;
    const current = () => id === this.passId && !this.closed;
    const late = this.lateAsked;
    this.lateAsked = false;
    const wanted = new Map<string, string[]>();
    // Each app is read from the first phone of the order that holds it.
    const held = order.map((u) => [u, new Set(this.scans[u]?.apps.map((a) => a.bundleId))] as const);
    for (const bundleId of new Set(candidateIds)) {
      const udid = held.find(([, ids]) => ids.has(bundleId))?.[0];
      if (udid === undefined) continue;
      const asked = this.asked.get(udid);
      const k = this.known.get(bundleId);
      if (asked?.has(bundleId) || (k && k.from === udid)) continue;
      const list = wanted.get(udid) ?? [];
      list.push(bundleId);
      wanted.set(udid, list);
    }
    if (wanted.size === 0) {
      this.guard = false;
      if (this.state.reading) this.patch({ reading: false });
      return;
    }
    this.guard = true;
    // The late retry keeps the note on what did not come while it asks again: the note went and came
    // back for the whole page to see, with nothing new on it when nothing came this time either.
    if (!late) this.patch({ reading: true, error: '' });
    try {
      for (const udid of order) {
        for (const batch of chunks(wanted.get(udid) ?? [], ICON_BATCH)) {
          const icons = await this.readIcons(udid, batch);
          if (!current()) return;
          const asked = this.set_of(this.asked, udid);
          const failed = this.set_of(this.failedIds, udid);
          const got = new Set(icons.filter((i) => i.dataUrl).map((i) => i.bundleId));
          for (const b of batch) {
            asked.add(b);
            if (got.has(b)) failed.delete(b);
            else if (!this.known.has(b)) failed.add(b);
          }
          this.changed();
        }
      }
      if (late && current() && this.current.error !== '') this.patch({ error: '' });
    } catch (error) {
      if (current()) this.patch({ error: error_text(error) });
    } finally {
      if (id === this.passId) {
        this.guard = false;
        if (!this.closed) this.patch({ reading: false });
      }
    }
  }

  /** Reports each phone's apps that neither storefront offers, once per phone and app set. */
  async reportSightings(scans: Readonly<Record<string, PhoneScan>>, statuses: StoreStatuses): Promise<void> {
    for (const [udid, scan] of Object.entries(scans)) {
      const apps = catalog_report_apps(scan.apps, statuses);
      if (apps.length === 0) continue;
      const key = catalog_report_key(udid, apps);
      if (this.sent.has(key)) continue;
      this.sent.add(key);
      try {
        const wanted = await this.api.catalog_report(udid, apps, seen_device_of(scan.device));
        for (const bundleId of wanted) this.needIcons.set(bundleId, udid);
      } catch {
        // The report is a courtesy to the service; the user is not told.
      }
      if (this.closed) return;
    }
  }

  hasIconRequests(): boolean {
    return this.needIcons.size > 0;
  }

  /** Uploads the icons the service asked for; each id is tried at most twice. */
  async uploadIcons(): Promise<void> {
    if (this.uploading || this.guard || this.needIcons.size === 0 || this.closed) return;
    this.uploading = true;
    let worked = false;
    try {
      const connected = new Set(Object.keys(this.scans));
      const split = split_icon_requests(this.needIcons, this.state.icons, this.readForUpload, connected);
      for (const id of split.dropped) this.needIcons.delete(id);
      if (split.ready.length === 0 && split.toRead.size === 0) return;
      const ready = [...split.ready];
      for (const [udid, ids] of split.toRead) {
        for (const id of ids) this.readForUpload.add(id);
        for (const batch of chunks(ids, ICON_BATCH)) {
          worked = true;
          try {
            const icons = await this.readIcons(udid, batch);
            for (const i of icons) if (i.dataUrl) ready.push({ bundleId: i.bundleId, dataUrl: i.dataUrl });
          } catch {
            // Not read now: the late retry or "Повторить" asks again.
          }
          if (this.closed) return;
        }
      }
      const items = ready.filter((i) => !this.isBlank(i.dataUrl));
      for (const batch of chunks(items, ICON_BATCH)) {
        worked = true;
        try {
          const answer = await this.api.catalog_icons(batch);
          const failed = new Set(answer.failed);
          for (const item of batch) {
            if (!failed.has(item.bundleId)) {
              this.needIcons.delete(item.bundleId);
              continue;
            }
            const n = (this.uploadFailures.get(item.bundleId) ?? 0) + 1;
            this.uploadFailures.set(item.bundleId, n);
            if (n > 1) this.needIcons.delete(item.bundleId);
          }
        } catch {
          for (const item of batch) this.needIcons.delete(item.bundleId);
        }
        if (this.closed) return;
      }
    } finally {
      this.uploading = false;
    }
    if (worked && !this.closed) {
      this.uploadTick++;
      for (const l of [...this.listeners]) l();
    }
  }
}

/** The ids of a phone's apps, for ordering a pass. */
export const app_ids = (apps: readonly DeviceApp[]) => apps.map((a) => a.bundleId);
