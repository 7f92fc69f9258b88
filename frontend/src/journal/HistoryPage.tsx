import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { error_text } from '../ipc/errors';
import { use_apple_session_optional } from '../session/AppleSession';
import type { HistoryPageProps } from '../shell/pages';
import { AlertCircleIcon, ArrowRightIcon, CrossIcon } from '../shared/icons';
import { start_resting_poll } from '../shared/poll_rest';
import { keep_same } from '../shared/same_answer';
import { focus_next_heading, take_heading_focus } from '../shared/focus_keeper';
import { day_heading, day_key, type DayRange } from './dates';
import { HistoryDetail } from './HistoryDetail';
import { ChevronLeftIcon, EmptyJournalPicture, SearchIcon } from './icons';
import { header_wrapped, join_more, join_refresh, page_query, silent_limit } from './page_state';
import { PeriodPicker, type PeriodPreset } from './PeriodPicker';
import { load_transfer, load_transfers } from './queries';
import type { TransferDetail, TransfersPage, TransferSummary } from './records';
import { count_text, type JournalAccount } from './texts';
import { TransferRow } from './TransferRow';
import { use_journal_account } from './use_journal_account';
import { journal_page_size, transfer_words } from './vocabulary';
// This screen's own rules come with its script, loaded before it is drawn.
import '../styles/journal.css';

type MoreState = 'idle' | 'loading' | 'error';

const LIVE_EVERY_MS = 3000;
/** The longest wait, in beats of LIVE_EVERY_MS, while a live transfer brings no news: 12 s. */
const LIVE_REST_BEATS = 4;
const SEARCH_DEBOUNCE_MS = 250;

function Spinner() {
  return <i class="qd-spin" aria-hidden="true" />;
}

function Waiting({ text }: { text: string }) {
  return (
    <p class="qd-mut qd-hwait" role="status" aria-live="polite">
      <Spinner />
      {text}
    </p>
  );
}

function Failure({ heading, text, onRetry, then }: { heading: string; text: string; onRetry(button: HTMLElement): void; then?: string }) {
  const title = useRef<HTMLHeadingElement>(null);
  useLayoutEffect(() => take_heading_focus(title.current), []);
  return (
    <div class="qd-block qd-hstate" role="alert">
      <AlertCircleIcon size={22} class="h-erricon" />
      <h2 ref={title} tabIndex={-1}>
        {heading}
      </h2>
      <p>{text}</p>
      <button type="button" class="qd-hbtn" data-focus-then={then} onClick={(e) => onRetry(e.currentTarget)}>
        Повторить
      </button>
    </div>
  );
}

function BackButton({ onBack }: { onBack(): void }) {
  return (
    <button type="button" class="h-back" onClick={onBack}>
      <ChevronLeftIcon size={15} />
      История
    </button>
  );
}

/** The day groups of the shown transfers, in their order. */
function by_day(transfers: readonly TransferSummary[]): Array<[string, TransferSummary[]]> {
  const groups = new Map<string, TransferSummary[]>();
  for (const t of transfers) {
    const group = groups.get(t.day);
    if (group) group.push(t);
    else groups.set(t.day, [t]);
  }
  return [...groups];
}

/**
 * The block's width on one line of its own, whatever the layout around it gives it: the header
 * squeezes the title beside the tools and stretches it over a row of its own, and a choice made
 * from either width would keep whichever layout was drawn when it was measured.
 */
function natural_width(block: HTMLElement): number {
  const { width, flex } = block.style;
  block.style.width = 'max-content';
  block.style.flex = 'none';
  const natural = block.offsetWidth;
  block.style.width = width;
  block.style.flex = flex;
  return natural;
}

function damaged_line(unreadable: number) {
  return unreadable > 0 ? <p class="h-damaged">{`Повреждённых записей: ${unreadable}. Они не показаны.`}</p> : null;
}

export function HistoryPage({ onGoToTransfer }: HistoryPageProps) {
  const session = use_apple_session_optional();
  const login: JournalAccount | null = use_journal_account(session?.account);
  const today = day_key(new Date());

  const [preset, setPreset] = useState<PeriodPreset>('all');
  const [range, setRange] = useState<DayRange | null>(null);
  const [search, setSearch] = useState('');
  const [page, setPage] = useState<TransfersPage | null>(null);
  const [listError, setListError] = useState('');
  const [more, setMore] = useState<MoreState>('idle');
  const [opened, setOpened] = useState<string | null>(null);
  const [detail, setDetail] = useState<TransferDetail | null>(null);
  const [detailError, setDetailError] = useState('');
  const [wrapped, setWrapped] = useState(false);

  const query = page_query(range, search, login);
  // Answers and timers read what is current when they run, not what was drawn when they were set.
  const latest = useRef({ query, page, more, opened, detail });
  latest.current = { query, page, more, opened, detail };
  const counter = useRef(0);
  const expected = useRef<string | null>(null);
  const root = useRef<HTMLElement>(null);
  const header = useRef<HTMLDivElement>(null);
  const title = useRef<HTMLDivElement>(null);
  const listHeading = useRef<HTMLHeadingElement>(null);
  useLayoutEffect(() => {
    if (opened === null) take_heading_focus(listHeading.current);
  }, [opened]);

  // A live transfer's refresh answers the same page most of the time: keeping the page shown
  // then draws nothing, and the page can rest.
  const show_page = (next: TransfersPage | null): boolean => {
    const kept = keep_same(latest.current.page, next);
    const changed = kept !== latest.current.page;
    latest.current.page = kept;
    setPage(kept);
    return changed;
  };
  const show_detail = (next: TransferDetail | null): boolean => {
    const kept = keep_same(latest.current.detail, next);
    const changed = kept !== latest.current.detail;
    latest.current.detail = kept;
    setDetail(kept);
    return changed;
  };
  const set_more = (next: MoreState) => {
    latest.current.more = next;
    setMore(next);
  };

  /** `answered`: told whether a silent refresh changed what is shown. */
  const load_first = (silent: boolean, answered?: (changed: boolean) => void) => {
    const mine = ++counter.current;
    const shown = latest.current.page;
    if (!silent) {
      setListError('');
      show_page(null);
      set_more('idle');
    }
    const limit = silent ? silent_limit(shown) : journal_page_size;
    load_transfers(latest.current.query, null, limit).then(
      (answer) => {
        if (counter.current !== mine) return;
        const changed = show_page(silent ? join_refresh(latest.current.page, answer, limit) : answer);
        setListError('');
        set_more('idle');
        answered?.(changed);
      },
      (error) => {
        if (counter.current === mine && !silent) setListError(error_text(error));
      },
    );
  };

  // The first transfer the last «Показать ещё» brought: its button, gone with the last page, names
  // it as the place of its focus, where the person reads on.
  const pageStart = useRef<string | null>(null);

  const load_more = () => {
    const shown = latest.current.page;
    if (!shown?.next || latest.current.more === 'loading') return;
    set_more('loading');
    const mine = counter.current;
    load_transfers(latest.current.query, shown.next, journal_page_size).then(
      (answer) => {
        if (counter.current !== mine) return set_more('idle');
        const before = latest.current.page ?? shown;
        const joined = join_more(before, answer);
        pageStart.current = joined.transfers[before.transfers.length]?.key ?? null;
        show_page(joined);
        set_more('idle');
      },
      () => set_more(counter.current === mine ? 'error' : 'idle'),
    );
  };

  const load_detail = (key: string, silent: boolean, answered?: (changed: boolean) => void) => {
    expected.current = key;
    load_transfer(key).then(
      (answer) => {
        if (expected.current !== key) return;
        const changed = show_detail(answer);
        answered?.(changed);
      },
      (error) => {
        if (expected.current === key && !silent) setDetailError(error_text(error));
      },
    );
  };

  const open_transfer = (key: string) => {
    focus_next_heading();
    latest.current.opened = key;
    setOpened(key);
    show_detail(null);
    setDetailError('');
    load_detail(key, false);
    const scroller = root.current?.closest<HTMLElement>('.main') ?? document.querySelector('main');
    scroller?.scrollTo?.(0, 0);
    window.scrollTo?.(0, 0);
  };

  const back = () => {
    focus_next_heading();
    expected.current = null;
    latest.current.opened = null;
    setOpened(null);
    show_detail(null);
    setDetailError('');
    load_first(true);
  };

  // Reload on every change of what is asked; typing waits for a pause, other changes load at once.
  useEffect(() => {
    if (search === '') {
      load_first(false);
      return;
    }
    const timer = setTimeout(() => load_first(false), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [preset, range?.from, range?.to, search, query.accountFp]);

  const live = opened !== null ? detail?.summary.state === 'live' : !!page?.transfers.some((t) => t.state === 'live');
  useEffect(() => {
    if (!live) return;
    // A live transfer often stands still for minutes (a download waiting, a phone locked): the
    // refresh then rests, and the first news brings it back to every beat.
    return start_resting_poll(LIVE_EVERY_MS, LIVE_REST_BEATS, (answered) => {
      if (document.hidden) return false;
      const now = latest.current;
      if (now.opened !== null) {
        load_detail(now.opened, true, answered);
        return true;
      }
      if (document.activeElement?.id === 'hq' || now.more === 'loading') return false;
      load_first(true, answered);
      return true;
    });
  }, [live, opened, page?.transfers.length, more]);

  useLayoutEffect(() => {
    const head = header.current;
    const block = title.current;
    if (!head || !block) return;
    const measure = () => {
      const button = head.querySelector<HTMLElement>('.h-datebtn');
      const style = getComputedStyle(head);
      const inner = head.clientWidth - parseFloat(style.paddingLeft || '0') - parseFloat(style.paddingRight || '0');
      setWrapped(header_wrapped({ header: inner, title: natural_width(block), button: button?.offsetWidth ?? 0 }));
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(head);
    observer.observe(block);
    const button = head.querySelector('.h-datebtn');
    if (button) observer.observe(button);
    return () => observer.disconnect();
  }, [opened]);

  const pick = (next: PeriodPreset, nextRange: DayRange | null) => {
    setPreset(next);
    setRange(nextRange);
  };

  const shell = 'content live-content unified-workspace qd-libpage qd-histpage';

  const body = () => {
    if (listError) {
      // The failure's box gives way to the list, which the heading above it leads.
      return <Failure heading="Не удалось открыть историю" text={listError} onRetry={() => load_first(false)} then=".h-title h1" />;
    }
    if (!page) return <Waiting text="Открываем историю…" />;
    if (!page.any) {
      return (
        <div class="qd-block qd-hstate h-firstrun">
          <EmptyJournalPicture />
          <h2>Переносов пока не было</h2>
          <p>
            Каждый перенос появится здесь:
            <br />
            телефон, время и что установилось.
          </p>
          {damaged_line(page.unreadable)}
          <button type="button" class="primary" onClick={onGoToTransfer}>
            {'К переносу '}
            <ArrowRightIcon size={16} />
          </button>
        </div>
      );
    }
    if (page.transfers.length === 0) {
      return (
        <div class="h-emptybox">
          <h2>{search ? 'Ничего не найдено' : 'За эти дни переносов нет'}</h2>
          <p>{search ? 'Попробуйте номер переноса, модель iPhone или название приложения.' : 'Выберите другие даты.'}</p>
          {preset !== 'all' && (
            <button
              type="button"
              class="qd-lnk"
              data-focus-then=".h-title h1"
              onClick={() => pick('all', null)}
            >
              Показать всё время
            </button>
          )}
        </div>
      );
    }
    const shown = page.transfers.length;
    return (
      <>
        {by_day(page.transfers).map(([day, transfers]) => (
          <section key={day} class="h-daygroup">
            <h2 class="h-day">
              <span>{day_heading(day, today)}</span>
              <span class="h-daycount">{count_text(page.days[day] ?? 0, transfer_words)}</span>
            </h2>
            <div class="qd-block h-list">
              {transfers.map((t) => (
                <TransferRow key={t.key} summary={t} login={login} onOpen={open_transfer} pageStart={t.key === pageStart.current} />
              ))}
            </div>
          </section>
        ))}
        <div class="h-morerow">
          <span>{`Показано ${shown} из ${page.total}`}</span>
          {page.next !== null && (
            // Unavailable while loading, yet never disabled: a disabled button drops its focus to the
            // page's body.
            <button
              type="button"
              class="qd-hbtn"
              aria-disabled={more === 'loading' ? 'true' : undefined}
              data-focus-then=".h-row[data-page-start]"
              onClick={load_more}
            >
              {more === 'loading' ? (
                <>
                  <Spinner />
                  Загружаем…
                </>
              ) : (
                `Показать ещё ${Math.min(journal_page_size, page.total - shown)}`
              )}
            </button>
          )}
          {more === 'error' && (
            <span class="qd-lerr" role="alert">
              <AlertCircleIcon size={14} />
              Не удалось загрузить. Попробуйте ещё раз.
            </span>
          )}
          {damaged_line(page.unreadable)}
        </div>
        <p class="h-foot">Одна запись — один перенос: один iPhone за один день. Все попытки за день собраны внутри.</p>
      </>
    );
  };

  const detail_view = () =>
    detail ? (
      <HistoryDetail detail={detail} login={login} onBack={back} />
    ) : (
      <>
        <BackButton onBack={back} />
        {detailError ? (
          <Failure heading="Не удалось открыть перенос" text={detailError} onRetry={() => open_transfer(opened!)} />
        ) : (
          <Waiting text="Открываем перенос…" />
        )}
      </>
    );

  // The list stays mounted under an open transfer, so the calendar keeps its month.
  return (
    <main class={shell} ref={root}>
      {opened !== null && detail_view()}
      <div class="h-listview" hidden={opened !== null}>
        <div class={wrapped ? 'h-head wrapped' : 'h-head'} ref={header}>
          <div class="h-title" ref={title}>
            <h1 ref={listHeading} tabIndex={-1}>
              История
            </h1>
            <p>Что и на какой iPhone переносили с этого компьютера.</p>
          </div>
          <div class="h-tools">
            <PeriodPicker preset={preset} range={range} today={today} onPick={pick} />
            <label class="h-search">
              <SearchIcon size={15} />
              <input
                id="hq"
                type="search"
                placeholder="Номер, iPhone, приложение, Apple ID"
                autocomplete="off"
                aria-label="Поиск в истории"
                value={search}
                onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
              />
              {search !== '' && (
                <button
                  type="button"
                  class="h-clear"
                  aria-label="Очистить поиск"
                  data-focus-then="#hq"
                  onClick={() => setSearch('')}
                >
                  <CrossIcon size={13} />
                </button>
              )}
            </label>
          </div>
        </div>
        {body()}
      </div>
    </main>
  );
}
