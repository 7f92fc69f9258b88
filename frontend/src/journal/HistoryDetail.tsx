import { useEffect, useRef, useState } from 'preact/hooks';
import { ArrowRightIcon, ChevronDownIcon } from '../shared/icons';
import { PhoneMockup, type PhoneDot } from '../shared/PhoneMockup';
import { take_heading_focus } from '../shared/focus_keeper';
import { AppDetail } from './AppDetail';
import { AppStateCell } from './AppStateCell';
import { AttemptButton } from './AttemptButton';
import { clock_time, day_key, day_title } from './dates';
import { ChevronLeftIcon } from './icons';
import { JournalAppIcon } from './JournalAppIcon';
import { OriginIcon } from './OriginIcon';
import { finished_step_time } from './messages';
import type { Account, TransferDetail } from './records';
import { StatusBar } from './StatusBar';
import {
  account_label,
  app_state_in_attempt,
  blocked_text,
  count_text,
  item_in_attempt,
  latest_item,
  main_purchase_account,
  origin_of,
  other_purchase_account,
  phone_label,
  purchase_account,
  status_counts,
  type AppState,
  type JournalAccount,
} from './texts';
import { ToneDot } from './ToneDot';
import { Pill, transfer_tone } from './TransferStateBlock';
import { attempt_words, origin_labels } from './vocabulary';

export interface HistoryDetailProps {
  detail: TransferDetail;
  login: JournalAccount | null;
  onBack(): void;
}

type View = 'final' | number;

const DOTS: PhoneDot[] = Array.from({ length: 8 }, () => 'inst');

/** Apps bought on the old phone under another Apple ID than most of its apps. */
export function other_account_apps(detail: TransferDetail, main: Account | null) {
  if (!detail.summary.source || !main) return [];
  return detail.apps
    .map((app) => latest_item(detail.attempts, app.bundleId))
    .filter((item) => {
      if (!item || origin_of(item) !== 'src') return false;
      const bought = purchase_account(item, main);
      return !!bought && bought.mask !== main.mask;
    });
}

export function origins_text(from: { src: number; stub: number; lib: number }): string {
  const parts: string[] = [];
  if (from.src) parts.push(from.src + ' со старого iPhone');
  if (from.stub) parts.push(from.stub + ' из заглушек');
  if (from.lib) parts.push(from.lib + ' из библиотеки');
  const text = parts.join(' · ');
  return text ? text.charAt(0).toLocaleUpperCase('ru') + text.slice(1) : '—';
}

async function copy(text: string) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // A refused clipboard leaves the number on screen to copy by hand.
  }
}

export function HistoryDetail({ detail, login, onBack }: HistoryDetailProps) {
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => take_heading_focus(heading.current), []);
  const [view, setView] = useState<View>('final');
  const [problemsOnly, setProblemsOnly] = useState(false);
  const [open, setOpen] = useState<ReadonlySet<string>>(new Set());
  const { summary, attempts, apps } = detail;
  const today = day_key(new Date());
  const live = summary.state === 'live';
  const { tone, label, byUser } = transfer_tone(summary);
  const main = main_purchase_account(attempts);
  const counts = status_counts(apps);
  const others = other_account_apps(detail, main);
  const many = attempts.length > 1;

  const choose = (next: View) => {
    setView(next);
    setOpen(new Set());
  };
  const state_of = (bundleId: string): [AppState | null, number] => {
    if (view === 'final') {
      const app = apps.find((a) => a.bundleId === bundleId)!;
      return [app.status as AppState, app.attempt];
    }
    return [app_state_in_attempt(attempts, bundleId, view), view];
  };

  const viewed = view === 'final' ? null : attempts[view];
  let rows = apps.map((a) => a.bundleId);
  if (viewed && viewed.kind !== 'blocked') rows = rows.filter((b) => viewed.items.some((i) => i.bundleId === b));
  const problem = (b: string) => {
    const s = state_of(b)[0];
    return s === 'failed' || s === 'none';
  };
  const problemCount = rows.filter(problem).length;
  if (problemsOnly) rows = rows.filter(problem);

  const show_attempts = attempts.length > 1 || (attempts.length === 1 && (attempts[0]!.kind === 'blocked' || !!attempts[0]!.stop));
  const time =
    day_title(summary.day, today) +
    ', ' +
    clock_time(summary.startedAt) +
    (summary.finishedAt !== null ? '–' + clock_time(summary.finishedAt) : ' · идёт');

  const notice = () => {
    if (viewed?.kind === 'blocked') {
      return (
        <div class="h-notice bad">
          <b>{`Попытка ${(view as number) + 1} не дошла до установки`}</b> {blocked_text(viewed)}.
          <br />
          Приложения были выбраны, но ничего не скачивалось.
        </div>
      );
    }
    if (view !== 'final') return null;
    if (apps.length > 0 && apps.every((a) => a.status === 'none')) {
      const blocked = [...attempts].reverse().find((a) => a.kind === 'blocked') ?? attempts[attempts.length - 1];
      return (
        <div class="h-notice bad">
          <b>Перенос не начался</b> {blocked ? blocked_text(blocked) : ''}.
          <br />
          Приложения были выбраны, но ничего не скачивалось.
        </div>
      );
    }
    if (others.length > 0 && counts.failed > 0) {
      return (
        <div class="h-notice warn">
          <b>На старом iPhone несколько Apple ID</b> {others.map((i) => i!.name).join(', ')}
          {' — под '}
          {account_label(purchase_account(others[0], main), login)}.
          <br />
          {'Ставили под '}
          {account_label(summary.login, login) ?? '—'}.
        </div>
      );
    }
    return null;
  };

  const counter = (value: number, text: string, cls: string) => (
    <div class={value !== 0 && cls ? cls : undefined}>
      <b class="num">{value}</b>
      <span>{text}</span>
    </div>
  );

  return (
    <div class="h-detailpage">
      <button type="button" class="h-back" onClick={onBack}>
        <ChevronLeftIcon size={15} />
        История
      </button>
      <section class="qd-block h-hero">
        <div class="h-pair">
          {summary.source && (
            <>
              <div class="h-mini src">
                <PhoneMockup kind="source" small label={phone_label(summary.source)} dots={DOTS} />
              </div>
              <span class="h-arrow" aria-hidden="true">
                <ArrowRightIcon size={18} />
              </span>
            </>
          )}
          <div class="h-mini">
            <PhoneMockup kind="target" small label={phone_label(summary.target)} dots={DOTS} />
          </div>
        </div>
        <div class="h-herotext">
          <h1 ref={heading} tabIndex={-1}>
            {summary.source ? `${phone_label(summary.source)} → ${phone_label(summary.target)}` : phone_label(summary.target)}
          </h1>
          <div class="h-sub">
            <Pill tone={tone} label={label} live={live} />
            <span>{`${counts.installed} из ${counts.all} установлено` + (byUser ? ' · остановлено вручную' : '')}</span>
            <StatusBar counts={counts} live={live} />
          </div>
        </div>
        {summary.number !== null ? (
          <div class="h-num">
            <b>{'№ ' + summary.number}</b>
            <small>Номер переноса</small>
            <button type="button" class="qd-lnk" onClick={() => copy('№ ' + summary.number)}>
              Скопировать
            </button>
          </div>
        ) : (
          <div class="h-num" />
        )}
        <dl class="h-facts">
          <div>
            <dt>Время</dt>
            <dd>{time}</dd>
          </div>
          <div>
            <dt>Откуда приложения</dt>
            <dd>{origins_text(summary.from)}</dd>
          </div>
          {summary.source && (
            <div>
              <dt>Apple ID на старом iPhone</dt>
              <dd>
                {account_label(main, login) ?? '—'}
                {others.length > 0 && <span class="h-flag">{`+${others.length} под другим`}</span>}
              </dd>
            </div>
          )}
          <div>
            <dt>Вход при установке</dt>
            <dd>{account_label(summary.login, login) ?? '—'}</dd>
          </div>
        </dl>
        <div class="h-counts">
          {counter(counts.all, 'Выбрано', '')}
          {counter(counts.installed, 'Установлено', 'c-ok')}
          {live ? counter(counts.installing + counts.pending, 'Осталось', 'c-live') : counter(counts.skipped, 'Уже было', 'c-warn')}
          {counter(counts.failed + counts.none, 'Ошибки', 'c-bad')}
          {counter(counts.cancelled, 'Отменено', '')}
        </div>
      </section>

      {show_attempts && (
        <>
          <h2 class="h-sec">Попытки</h2>
          <div class="h-tl">
            <button type="button" class="h-att" aria-pressed={view === 'final'} onClick={() => choose('final')}>
              <span class="t">
                <span>Итог</span>
                <span>{count_text(attempts.length, attempt_words)}</span>
              </span>
              <span class="h">
                <ToneDot tone={tone} />
                {`${counts.installed} из ${counts.all} на телефоне`}
              </span>
              <span class="d">Последнее состояние каждого приложения</span>
            </button>
            {attempts.map((attempt, i) => (
              <AttemptButton key={attempt.id} attempt={attempt} index={i} pressed={view === i} onChoose={() => choose(i)} />
            ))}
          </div>
        </>
      )}

      {notice()}

      <div class="h-sec h-apphead">
        <h2>{'Приложения' + (view === 'final' ? '' : ' · попытка ' + (view + 1))}</h2>
        {(problemCount > 0 || problemsOnly) && (
          <button type="button" class="h-toggle" aria-pressed={problemsOnly} onClick={() => setProblemsOnly(!problemsOnly)}>
            {'Только проблемные · ' + problemCount}
          </button>
        )}
      </div>
      <div class="qd-block h-tbl">
        <div class="h-tr th" aria-hidden="true">
          <span>Приложение</span>
          <span>Apple ID покупки</span>
          <span>Откуда</span>
          <span>Состояние</span>
          <span>Время</span>
          <span />
        </div>
        {rows.length === 0 && <p class="h-empty">Проблемных приложений нет.</p>}
        {rows.map((b) => {
          const [s, i] = state_of(b);
          const j = item_in_attempt(attempts, b, i);
          const l = latest_item(attempts, b);
          const is_open = open.has(b);
          const buy = account_label(purchase_account(l, main), login);
          const origin = origin_of(l);
          const toggle = () => {
            const next = new Set(open);
            if (is_open) next.delete(b);
            else next.add(b);
            setOpen(next);
          };
          const dim = s === null || s === 'none' || s === 'pending' || s === 'cancelled';
          return (
            <div key={b} class="h-trwrap">
              <button type="button" class={is_open ? 'h-tr open' : 'h-tr'} aria-expanded={is_open} onClick={toggle}>
                <span class="h-app">
                  <JournalAppIcon item={l ?? { bundleId: b, name: b, icon: null }} big dim={dim} />
                  <b>{l?.name ?? b}</b>
                </span>
                <span class="h-c2">
                  <span class="h-acc" title={buy ?? '—'}>
                    {buy ?? '—'}
                  </span>
                  {other_purchase_account(l, j?.use ?? summary.login) && <span class="h-flag">другой</span>}
                </span>
                <span class="h-c2 h-from2">
                  <span class="h-from">
                    <OriginIcon from={origin} />
                    {origin_labels[origin] ?? origin_labels.src}
                  </span>
                  {l?.store === true && <small>Есть в App Store</small>}
                </span>
                <AppStateCell state={s} item={j} attempt={i} many={many} stop={attempts[i]?.stop} />
                <span class="h-c2">{clock_time(finished_step_time(j, s))}</span>
                <span class="h-chev" aria-hidden="true">
                  <ChevronDownIcon size={15} />
                </span>
              </button>
              {is_open && <AppDetail detail={detail} bundleId={b} state={s} attempt={i} main={main} login={login} />}
            </div>
          );
        })}
      </div>
    </div>
  );
}
