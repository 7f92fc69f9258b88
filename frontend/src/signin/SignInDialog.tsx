// What the sign-in panel draws while its dialog is open: title, lead, the
// waiting steps, the form with its hints, or the view of an ended phase.
import { Fragment, type ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { account_email_label, account_emails, dsid_tail, type AppAccount } from '../accounts/purchase_accounts';
import { use_dialog_keys } from '../shared/dialog_keys';
import { join_lines } from '../shared/join_lines';
import { Portal } from '../shared/portal';
import { UpdateHint } from '../update/UpdateBanner';
import { EyeIcon, EyeOffIcon, KeyboardIcon, LockIcon, TickIcon, WarnIcon } from './icons';
import { prepare_failure_text, prepare_percent, prepare_progress_lines, prepare_size_text } from './preparation';
import type { PrepareStatus } from './records';
import type { PanelState, SignInMachine } from './sign_in_machine';
import {
  CYRILLIC_TEXT,
  dialog_title,
  is_other_address,
  is_six_digits,
  PASSWORD_NOT_KEPT_TEXT,
  PASSWORD_RESET_SITE,
  retry_offered,
  SAMPLE_EMAIL,
} from './texts';
// This screen's own rules come with its script, loaded before it is drawn.
import '../styles/signin.css';

export interface SignInDialogProps {
  machine: SignInMachine;
  state: PanelState;
  preparation: { view: PrepareStatus; speed: number; retry(): Promise<null> };
  busy: boolean;
  autoLogout: boolean;
  preferenceSaving: boolean;
  preferenceError: string;
  onAutoLogoutChange?: (value: boolean) => void;
}

/** Text drawn as text: each line feed becomes a line break. */
const lines_of = (text: string) => join_lines(text.split('\n'));

/** "a, b или c" with each address in bold. */
function bold_list(items: readonly string[], last: string) {
  return items.map((item, i) => (
    <Fragment key={i}>
      {i > 0 && (i === items.length - 1 ? last : ', ')}
      <b class="auth-email">{item}</b>
    </Fragment>
  ));
}

const Spinner = () => <span class="qd-spin" aria-hidden="true" />;

function Alert({ text }: { text: string }) {
  if (!text) return null;
  return (
    <div class="connection-warning error" role="alert">
      {lines_of(text)}
    </div>
  );
}

function Lead({ state, waiting, onEdit }: { state: PanelState; waiting: boolean; onEdit(): void }) {
  const view = state.view!;
  const expected = state.expected;
  const emails = account_emails(expected);
  if (waiting) return <b>{state.enteredEmail}</b>;
  if (view.phase === 'email') {
    if (!expected) return <>Войдите в аккаунт, под которым были куплены приложения.</>;
    if (emails.length > 0 && expected.emailAmbiguous) {
      return (
        <>
          В покупках нужного Apple ID встречаются адреса {bold_list(emails, ' и ')}.
          <br />
          Почта могла смениться: войдите по текущей.
        </>
      );
    }
    if (emails.length > 0) {
      return (
        <>
          Нужен Apple ID {bold_list(emails, ' или ')}.
          <br />
          Он может отличаться от аккаунта iCloud на телефоне.
        </>
      );
    }
    return <>{join_lines(['Почта нужного Apple ID неизвестна.', 'Он может отличаться от аккаунта iCloud на телефоне.'])}</>;
  }
  if (view.phase === 'password') {
    return (
      <>
        <b>{state.enteredEmail}</b>{' '}
        <button
          type="button"
          class="auth-link"
          onClick={(e) => {
            e.stopPropagation();
            onEdit();
          }}
        >
          Изменить
        </button>
      </>
    );
  }
  if (view.phase === 'code') {
    return <>{join_lines(['Если пароль верный, на iPhone придёт запрос входа.', 'Нажмите «Разрешить», и появится код.'])}</>;
  }
  const named = view.phase === 'error' && emails.length > 0 && !expected?.emailAmbiguous && view.reason !== 'wrong_account';
  // An end that is no failure («Вход выполнен. Проверяем аккаунт…») is a wait as the steps are: its
  // words hold the focus until the dialog goes (see SignInDialog).
  if (view.phase !== 'error') {
    return (
      <span class="auth-status" role="status" tabIndex={-1}>
        {lines_of(view.message)}
      </span>
    );
  }
  return (
    <>
      {named && (
        <>
          Нужен Apple ID {account_email_label(expected)}.
          <br />
        </>
      )}
      {lines_of(view.message)}
    </>
  );
}

type StepState = 'now' | 'done' | 'todo' | 'stall';

function Step({ state, icon, title, children }: { state: StepState; icon: ComponentChildren; title: string; children?: ComponentChildren }) {
  // The step under way says what the dialog is doing: it holds the focus while the dialog waits
  // (see SignInDialog) and tells a screen reader each new step. A step done draws its title anew
  // rather than losing the status in place, so that the focus it held goes on to the next one.
  const current = state === 'now' || state === 'stall';
  return (
    <li class={`auth-step ${state}`}>
      <span class="auth-step-icon">{icon}</span>
      <div class="auth-step-body">
        {current ? (
          <b key="now" class="auth-status" role="status" tabIndex={-1}>
            {title}
          </b>
        ) : (
          <b key="then">{title}</b>
        )}
        {children}
      </div>
    </li>
  );
}

type WaitingStage = 'prepare' | 'password' | 'code';

const waiting_stage = (state: PanelState): WaitingStage => (state.preparationWait ? 'prepare' : state.codeSent ? 'code' : 'password');

function Waiting({ props }: { props: SignInDialogProps }) {
  const { state, preparation, machine } = props;
  const prep = preparation.view;
  const stage = waiting_stage(state);
  const stalled = prep.state === 'waiting' || prep.state === 'failed';
  const failed = prep.state === 'failed';
  const percent = prepare_percent(prep);
  const slowLines = ['Apple отвечает дольше обычного.', 'Ждём ещё до 2 минут.'];
  return (
    <>
      <ol class="auth-steps">
        {state.preparationShown &&
          (state.preparationWait ? (
            <Step state={stalled ? 'stall' : 'now'} icon={failed ? <WarnIcon /> : stalled ? <span class="auth-dot" /> : <Spinner />} title="Подготовка к первому входу">
              <span class="auth-prep-size">
                {prepare_size_text(prep)} · {percent}%
              </span>
              <div
                class={stalled ? 'auth-progress paused' : 'auth-progress'}
                role="progressbar"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={percent}
                aria-label="Подготовка к первому входу"
              >
                <i style={{ transform: `scaleX(${percent / 100})` }} />
              </div>
              {failed ? (
                <div class="connection-warning error" role="alert">
                  {join_lines([prepare_failure_text(prep.reason), 'Выключите VPN или подключитесь к другой сети.'])}
                </div>
              ) : (
                <small aria-live="polite">{join_lines(prepare_progress_lines(prep, preparation.speed))}</small>
              )}
            </Step>
          ) : (
            <Step state="done" icon={<TickIcon />} title="Подготовка завершена" />
          ))}
        {stage === 'prepare' ? (
          <Step state="todo" icon={<span class="auth-dot" />} title="Проверка пароля у Apple" />
        ) : stage === 'password' ? (
          <Step state="now" icon={<Spinner />} title="Проверяем пароль у Apple">
            <small aria-live="polite">{state.slow ? join_lines(slowLines) : 'Обычно несколько секунд.'}</small>
          </Step>
        ) : (
          <Step state="done" icon={<TickIcon />} title="Пароль отправлен" />
        )}
        {stage === 'code' ? (
          <Step state="now" icon={<Spinner />} title="Проверяем код">
            {state.slow && <small>Apple отвечает дольше обычного.</small>}
          </Step>
        ) : (
          <Step state="todo" icon={<span class="auth-dot" />} title="Код подтверждения" />
        )}
      </ol>
      {state.preparationWait && (
        <p class="auth-hint">{join_lines(['Это нужно один раз на этом компьютере.', 'Следующие входы займут несколько секунд.'])}</p>
      )}
      <Alert text={state.error || props.preferenceError} />
      <div class="auth-actions">
        {state.preparationWait && <span class="auth-note">Скачанное сохранится</span>}
        <div class="auth-buttons">
          <CancelButton state={state} machine={machine} />
          {state.preparationWait && failed && (
            // Unavailable while the sign-in is cancelled, as the dialog's other buttons are: the
            // preparation is no longer wanted, and a disabled button would drop its focus.
            <button
              type="button"
              class="primary"
              aria-disabled={state.cancelling ? 'true' : undefined}
              onClick={() => {
                if (state.cancelling) return;
                machine.record_retry();
                preparation.retry().catch(() => {});
              }}
            >
              Повторить
            </button>
          )}
        </div>
      </div>
    </>
  );
}

function Form({ props, keyboardWarning }: { props: SignInDialogProps; keyboardWarning: boolean }) {
  const { state, machine } = props;
  const view = state.view!;
  const phase = view.phase as 'email' | 'password' | 'code';
  const expected = state.expected;
  const emails = account_emails(expected);
  const passwordRefused = phase === 'password' && view.reason === 'password_wrong';
  const codeRefused = phase === 'code' && view.reason === 'code_wrong';
  const bad = keyboardWarning || passwordRefused || codeRefused;
  // Sending and cancelling empty the field, which is no reason to disable the button: it stays
  // unavailable meanwhile (aria-disabled), keeping the focus it holds.
  const working = state.submitting || state.cancelling;
  const unready =
    !working && (props.preferenceSaving || state.input === '' || keyboardWarning || (phase === 'code' && !is_six_digits(state.input)));
  const disabled = working || unready;
  const label = phase === 'email' ? 'Apple ID' : phase === 'password' ? 'Пароль' : 'Код из 6 цифр';
  const placeholder = phase === 'email' ? (expected?.email ?? expected?.emailMasked ?? SAMPLE_EMAIL) : phase === 'code' ? '••••••' : undefined;
  const other = phase === 'email' && !keyboardWarning && is_other_address(state.input, expected?.email);
  const back = (to: 'password') => machine.back(to, 'password_again');
  const held = props.busy || props.preferenceSaving;
  return (
    <form
      class="auth-form"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        if (!disabled) machine.submit();
      }}
    >
      <label class="auth-field">
        <span>{label}</span>
        <div class={bad ? 'auth-input-wrap bad' : 'auth-input-wrap'}>
          <input
            class={phase === 'code' ? 'auth-code' : undefined}
            type={phase === 'password' && !state.passwordShown ? 'password' : phase === 'email' ? 'email' : 'text'}
            value={state.input}
            placeholder={placeholder}
            aria-invalid={bad ? 'true' : undefined}
            inputMode={phase === 'code' ? 'numeric' : phase === 'email' ? 'email' : undefined}
            autoComplete={phase === 'email' ? 'username' : phase === 'password' ? 'current-password' : 'one-time-code'}
            spellcheck={false}
            autoCapitalize="off"
            maxLength={phase === 'email' ? 254 : phase === 'password' ? 1024 : 6}
            onInput={(e) => machine.set_input((e.currentTarget as HTMLInputElement).value)}
          />
          {phase !== 'code' && state.layout !== null && (
            <span class={keyboardWarning ? 'auth-layout bad' : 'auth-layout'} title="Текущая раскладка клавиатуры">
              <KeyboardIcon size={14} />
              {state.layout}
            </span>
          )}
          {phase === 'password' && (
            <button
              type="button"
              class="auth-eye"
              aria-label={state.passwordShown ? 'Скрыть пароль' : 'Показать пароль'}
              aria-pressed={state.passwordShown}
              title={state.passwordShown ? 'Скрыть пароль' : 'Показать пароль'}
              onClick={() => machine.toggle_password()}
            >
              {state.passwordShown ? <EyeOffIcon /> : <EyeIcon />}
            </button>
          )}
        </div>
      </label>
      {passwordRefused && <p class="auth-note bad">{join_lines(['Apple не приняла Apple ID или пароль.', 'Проверьте адрес и раскладку клавиатуры.'])}</p>}
      {codeRefused && (
        <p class="auth-note bad">
          Код не подошёл. Введите новый код.
          <br />
          Если запроса на iPhone не было,{' '}
          <button type="button" class="auth-link" onClick={() => back('password')}>
            введите пароль заново
          </button>
          .
        </p>
      )}
      {phase !== 'code' && (
        <p class="auth-note bad" aria-live="polite">
          {keyboardWarning ? CYRILLIC_TEXT : ''}
        </p>
      )}
      {other && <p class="auth-note">{join_lines([`Это другой адрес, нужен ${expected!.email}.`, 'Если адрес менялся, продолжайте — проверим после входа.'])}</p>}
      {passwordRefused && state.wrongPasswords >= 2 && (
        <p class="auth-note bad">{join_lines([`Это ${state.wrongPasswords}-я ошибка подряд.`, 'После нескольких ошибок Apple может заблокировать Apple ID.'])}</p>
      )}
      {passwordRefused && <p class="auth-note">Забыли пароль? Сбросьте его на {PASSWORD_RESET_SITE}.</p>}
      {phase === 'email' && expected && !expected.email && (
        <p class="auth-note">
          {emails.length > 0 ? 'Полную почту' : 'Почту'} можно поискать на iPhone с этими покупками: <span class="auth-nowrap">App Store → значок профиля.</span>
          {dsid_tail(expected) && (
            <>
              <br />
              Номер аккаунта: {dsid_tail(expected)}.
            </>
          )}
          {expected.dsid && !expected.emailHash && (
            <>
              <br />
              Сверить вход с ним не получится: с телефона известен только номер.
            </>
          )}
        </p>
      )}
      {phase === 'code' && (
        <div class="auth-help">
          <button type="button" class="auth-link" aria-expanded={state.codeHelp} onClick={() => machine.toggle_code_help()}>
            Код не пришёл
          </button>
          {state.codeHelp && (
            <ul>
              <li>
                Запроса на iPhone нет — скорее всего, пароль неверный.{' '}
                <button type="button" class="auth-link" onClick={() => back('password')}>
                  Ввести пароль заново
                </button>
              </li>
              <li>Проверьте телефон с этим Apple ID: он должен быть включён и в сети.</li>
              <li>На iPhone: Настройки → ваше имя → Вход и безопасность → Двухфакторная аутентификация → Получить код.</li>
            </ul>
          )}
        </div>
      )}
      {phase === 'email' && props.onAutoLogoutChange && (
        <label class="auth-check">
          {/* Unavailable while the change is saved or a transfer works (one that asked for this
              sign-in may take up again while it shows), yet not disabled: a disabled box drops its
              focus to the page's body, as the account menu's own switch did. */}
          <input
            type="checkbox"
            checked={props.autoLogout}
            aria-disabled={held ? 'true' : undefined}
            onClick={(e) => {
              if (held) e.preventDefault();
            }}
            onChange={(e) => {
              if (!held) props.onAutoLogoutChange!((e.currentTarget as HTMLInputElement).checked);
            }}
          />
          <span>
            <b>Выйти после установки</b>
            <small>{props.autoLogout ? join_lines(['Выйдем, когда всё установится.', 'Если что-то не получится, вход останется.']) : 'Останетесь в аккаунте после установки.'}</small>
          </span>
        </label>
      )}
      <Alert text={state.error || props.preferenceError} />
      <div class="auth-actions">
        <PrivacyNote />
        <div class="auth-buttons">
          <CancelButton state={state} machine={machine} />
          {/* Unavailable while it sends or the sign-in is cancelled, yet not disabled: a disabled
              button drops its focus to the page's body, and a refusal leaves it in place for another try. */}
          <button type="submit" class="primary" disabled={unready} aria-disabled={working ? 'true' : undefined}>
            {state.submitting && <Spinner />}
            {phase === 'code' ? 'Войти' : 'Далее'}
          </button>
        </div>
      </div>
    </form>
  );
}

/** Pressed, it keeps the focus until the dialog goes, which may take a while. */
const CancelButton = ({ state, machine }: { state: PanelState; machine: SignInMachine }) => (
  <button type="button" class="secondary" aria-disabled={state.cancelling ? 'true' : undefined} onClick={() => machine.cancel_by_user()}>
    Отмена
  </button>
);

const PrivacyNote = () => (
  <span class="auth-privacy">
    <LockIcon size={13} />
    {PASSWORD_NOT_KEPT_TEXT}
  </span>
);

function Ended({ props }: { props: SignInDialogProps }) {
  const { state, machine } = props;
  const view = state.view!;
  const error = view.phase === 'error';
  return (
    <>
      {!error && <div class="auth-big">{view.phase === 'success' ? <TickIcon size={40} /> : <span class="qd-spin lg" aria-hidden="true" />}</div>}
      <Alert text={state.error || props.preferenceError} />
      {error && <UpdateHint busy={props.busy} />}
      <div class="auth-actions">
        <PrivacyNote />
        <div class="auth-buttons">
          <CancelButton state={state} machine={machine} />
          {error && retry_offered(view.reason) && (
            // Unavailable while the account is read again, yet not disabled, which would drop its
            // focus to the page's body.
            <button
              type="button"
              class="primary"
              aria-disabled={view.reason === 'wrong_account' && state.checking ? 'true' : undefined}
              onClick={() => {
                if (!(view.reason === 'wrong_account' && state.checking)) machine.retry();
              }}
            >
              {view.reason === 'wrong_account' ? 'Войти заново' : 'Попробовать снова'}
            </button>
          )}
        </div>
      </div>
    </>
  );
}

function Diagnostics({ machine, text, copied }: { machine: SignInMachine; text: string; copied: boolean }) {
  const copy = useRef<HTMLButtonElement>(null);
  const block = useRef<HTMLPreElement>(null);
  useLayoutEffect(() => copy.current?.focus(), []);
  return (
    <div class="apple-auth-diag" role="group" aria-labelledby="apple-auth-diag-title">
      <h3 id="apple-auth-diag-title">Ответ инструмента входа</h3>
      <pre id="apple-auth-diag-text" ref={block}>
        {text}
      </pre>
      <div class="auth-actions">
        <button type="button" class="secondary" onClick={() => machine.close_diagnostics()}>
          Закрыть
        </button>
        <button
          ref={copy}
          type="button"
          class="primary"
          onClick={() => {
            // Asked from the click itself; the web view may still refuse, and then the text is selected for copying by hand.
            const select = () => {
              const range = document.createRange();
              range.selectNodeContents(block.current!);
              const selection = window.getSelection();
              selection?.removeAllRanges();
              selection?.addRange(range);
            };
            try {
              navigator.clipboard.writeText(text).then(() => machine.set_copied(), select);
            } catch {
              select();
            }
          }}
        >
          {copied ? 'Скопировано' : 'Скопировать'}
        </button>
      </div>
    </div>
  );
}

/** The modal dialog over the whole window, at the end of the document. */
export function SignInDialog(props: SignInDialogProps) {
  const { state, machine } = props;
  const view = state.view!;
  const box = useRef<HTMLDivElement>(null);
  use_dialog_keys(box, () => machine.cancel_by_user(), false, 'control');
  const waiting = view.phase === 'waiting' || state.preparationWait;
  const form = !waiting && (view.phase === 'email' || view.phase === 'password' || view.phase === 'code');
  // Where a focus that goes with the dialog's step lands: the next step's field; else, while the
  // dialog waits, the step under way, not «Отмена», as the Enter that sent the form, pressed once
  // more, would cancel what it started (an end that is no failure waits too); else the step's way
  // on, a retry, or «Отмена».
  const then = '.auth-field input, .auth-status, .auth-buttons > button:last-child';
  return (
    <Portal into={document.body}>
      <div class="apple-auth-overlay">
        <div
          ref={box}
          class="apple-auth-dialog"
          role="dialog"
          aria-modal="true"
          aria-labelledby="apple-auth-title"
          aria-describedby="apple-auth-lead"
          data-focus-then={then}
        >
          <h2 id="apple-auth-title">{dialog_title(view.phase, view.reason)}</h2>
          <p id="apple-auth-lead" class="auth-lead" onClick={() => machine.lead_click()}>
            <Lead state={state} waiting={waiting} onEdit={() => machine.back('email', 'email_edit')} />
          </p>
          {waiting ? (
            <Waiting props={props} />
          ) : form ? (
            <Form key={view.phase} props={props} keyboardWarning={machine.keyboardWarning} />
          ) : (
            <Ended props={props} />
          )}
          {state.diagnostics !== null && <Diagnostics machine={machine} text={state.diagnostics} copied={state.copied} />}
        </div>
      </div>
    </Portal>
  );
}
