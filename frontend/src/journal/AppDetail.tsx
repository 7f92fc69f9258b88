import { CheckIcon, CrossIcon } from '../shared/icons';
import { clock_time } from './dates';
import { code_message, message_code, shown_code, step_lines, step_size_text, store_hint_codes } from './messages';
import type { Account, TransferDetail } from './records';
import {
  account_label,
  app_state_in_attempt,
  item_in_attempt,
  latest_item,
  origin_of,
  other_purchase_account,
  phone_label,
  purchase_account,
  size_fact,
  store_presence,
  type AppState,
  type JournalAccount,
} from './texts';
import { origin_labels } from './vocabulary';

export interface AppDetailProps {
  detail: TransferDetail;
  bundleId: string;
  state: AppState | null;
  attempt: number;
  main: Account | null;
  login: JournalAccount | null;
}

/** The first later attempt (counted from 1) in which the app got installed. */
export function later_install(detail: TransferDetail, bundleId: string, attempt: number): number | null {
  for (let j = attempt + 1; j < detail.attempts.length; j++) {
    if (app_state_in_attempt(detail.attempts, bundleId, j) === 'installed') return j + 1;
  }
  return null;
}

function Flag() {
  return <span class="h-flag">другой</span>;
}

export function AppDetail({ detail, bundleId, state, attempt, main, login }: AppDetailProps) {
  const { summary, attempts } = detail;
  const g = item_in_attempt(attempts, bundleId, attempt);
  const v = latest_item(attempts, bundleId);
  const use = g?.use ?? summary.login;
  const use_label = account_label(use, login);
  const fact_buy = account_label(purchase_account(v, main), login);
  const from_source = origin_of(v) === 'src' && summary.source !== null;
  const many = attempts.length > 1;
  const lines = step_lines(g, state, attempts[attempt]);
  const presence = store_presence(g ?? v);
  const version_item = g ?? v;

  let diagnosis = null;
  if (state === 'failed') {
    const code = shown_code(g);
    const message = code_message(code, g?.status, {
      source: from_source ? phone_label(summary.source) : null,
      buy: account_label(g?.buy, login),
      buySure: !!g?.buy?.fp,
      use: use_label,
      stub: origin_of(v) === 'stub',
      laterAttempt: later_install(detail, bundleId, attempt),
      reason: g?.reason ?? null,
      stop: attempts[attempt]?.stop ?? null,
    });
    const rows = [...message.lines];
    if (store_hint_codes.has(message_code(code, g?.status)) && presence?.why) rows.push(presence.text + '.', presence.why);
    diagnosis = (
      <div class="h-notice bad h-diag">
        <b>{message.title}</b>
        {rows.map((line, k) => (
          <span key={k}>{line}</span>
        ))}
      </div>
    );
  }

  let version = version_item?.version || '—';
  const version_from = version_item?.versionFrom;
  if (version_from === 'phone') version += ' · с телефона';
  else if (version_from) version += ' · последняя';

  return (
    <div class="h-detail">
      <div class="h-dcol">
        <h3>{'Ход установки' + (many && attempt >= 0 ? ' · попытка ' + (attempt + 1) : '')}</h3>
        {lines ? (
          <ul class="h-steps">
            {lines.map((line, k) => (
              <li key={k} class={'s-' + line.tone}>
                <span class="mk" aria-hidden="true">
                  {line.tone === 'ok' && <CheckIcon size={11} />}
                  {line.tone === 'bad' && <CrossIcon size={11} />}
                </span>
                <span class="lb">{line.label}</span>
                <span class="tm">{clock_time(line.at)}</span>
              </li>
            ))}
          </ul>
        ) : (
          <p class="h-old">Ход установки не сохранялся: перенос сделан прежней версией программы.</p>
        )}
        {diagnosis}
      </div>
      <div class="h-dcol">
        <h3>Приложение</h3>
        <dl class="h-kv">
          <dt>Откуда</dt>
          <dd>{(origin_labels[origin_of(v)] ?? origin_labels.src) + (from_source ? ' · ' + phone_label(summary.source) : '')}</dd>
          {presence && (
            <>
              <dt>App Store</dt>
              <dd>{presence.text}</dd>
            </>
          )}
          <dt>Версия</dt>
          <dd>{version}</dd>
          <dt>Размер</dt>
          <dd>{size_fact(v?.size, step_size_text)}</dd>
          <dt>Apple ID покупки</dt>
          <dd>
            {fact_buy ?? '—'}
            {other_purchase_account(v, use) && <Flag />}
          </dd>
          <dt>Ставили под</dt>
          <dd>{use_label ?? '—'}</dd>
        </dl>
      </div>
    </div>
  );
}
