// A small stand-in for the back end's interactive sign-in, written from its
// contract: LoginStatus phases and messages, the input checks and refusals,
// session numbering, and the first-login preparation's states. Tests change
// its fields to steer it; it moves one phase per status read, as the real
// tool's prompts arrive a moment after each value.
import type { AccountStatus } from '../../src/ipc/records';
import type { LoginPhase, LoginStatus, PrepareStatus } from '../../src/signin/records';
import { Refusal, type FakeHandler } from './fake_backend';

const MESSAGES: Record<string, string> = {
  starting: 'Подготавливаем вход…',
  email: 'Введите адрес или номер телефона Apple Account.',
  password: 'Введите пароль Apple Account.',
  code: 'Введите шестизначный код с доверенного устройства Apple.',
  waiting: 'Проверяем данные у Apple.',
  success: 'Вход выполнен. Проверяем аккаунт…',
  cancelled: 'Вход отменён.',
};

export const FAILURES: Record<string, string> = {
  password_wrong: 'Apple не приняла Apple ID или пароль. Проверьте адрес и раскладку клавиатуры.',
  code_wrong: 'Apple не приняла код подтверждения. Запросите новый код на доверенном устройстве и попробуйте снова.',
  apple_limit: 'Apple временно ограничила попытки входа. Подождите 15–30 минут и попробуйте один раз.',
  account_locked:
    'Apple ответила, что этот Apple ID заблокирован. Если пароль верный, разблокируйте аккаунт на iforgot.apple.com или в настройках iPhone, затем войдите снова. Не повторяйте вход много раз подряд.',
  apple_no_answer:
    'Apple не ответила на вход. Выключите VPN или прокси либо подключитесь к другой сети (например, раздайте интернет с телефона) и попробуйте ещё раз.',
  keychain_failed: 'Вход прошёл, но Windows не дала сохранить его. Перезапустите программу и попробуйте снова.',
};

const RUNNING: ReadonlySet<string> = new Set(['starting', 'email', 'password', 'code', 'waiting']);
const refuse = (code: string, message: string) => new Refusal({ code, message });

export interface AppleIdentity {
  email: string;
  password: string;
  dsid: string | null;
  emailHash: string | null;
}

export class FakeSignIn {
  status: LoginStatus = { sessionId: 0, phase: 'cancelled', message: '', reason: null };
  prepare: PrepareStatus = { state: 'ready', done: 80_400_000, total: 80_400_000, attempt: 0, retryIn: 0, reason: null };
  account: AccountStatus = { available: false, email: null, dsid: null, emailHash: null };
  identities: AppleIdentity[] = [{ email: 'anna@example.com', password: 'secret', dsid: '10000042', emailHash: 'hash-anna' }];
  code = '123456';
  /** Status reads that still answer "starting" after a begin; Infinity: it never gets further. */
  startReads = 1;
  /** The next begin is refused with this. */
  beginRefusal: Refusal | null = null;
  /** A begin whose answer the test releases by hand. */
  holdBegin: Promise<void> | null = null;
  /** A cancel whose answer the test releases by hand, as the back end's waits for the tool to be gone. */
  holdCancel: Promise<void> | null = null;
  /** Account reads whose answers the test releases by hand. */
  holdAccount: Promise<void> | null = null;
  /** The failure the next right password ends in, instead of asking for the code. */
  failAfterPassword: string | null = null;
  /** Keeps "waiting" after a value, however often the status is read. */
  holdWaiting = false;
  layout: string | null = 'EN';
  diagnostics = '';
  /** Every value typed, passwords included, for the tests to look at. */
  typed: Array<{ sessionId: number; phase: LoginPhase; value: string }> = [];

  private email = '';
  private next: () => void = () => {};
  private startLeft = 0;

  private set(phase: LoginPhase, reason: string | null = null, message = MESSAGES[phase] ?? ''): void {
    this.status = { sessionId: this.status.sessionId, phase, message, reason };
  }

  private identity(email: string): AppleIdentity | undefined {
    return this.identities.find((id) => id.email.toLowerCase() === email.trim().toLowerCase());
  }

  handlers(): Record<string, FakeHandler> {
    return {
      apple_account: () => (this.holdAccount ? this.holdAccount.then(() => ({ ...this.account })) : { ...this.account }),
      apple_logout: () => {
        this.account = { available: false, email: null, dsid: null, emailHash: null };
        return null;
      },
      keyboard_layout: () => this.layout,
      login_prepare_status: () => ({ ...this.prepare }),
      login_prepare_retry: () => {
        if (this.prepare.reason === 'missing_tool') throw refuse('missing_tool', 'Вход в аккаунт недоступен: программа не найдена.');
        if (this.prepare.state !== 'ready') this.prepare = { ...this.prepare, state: 'running', retryIn: 0 };
        return null;
      },
      apple_login_begin: async () => {
        if (this.holdBegin) await this.holdBegin;
        if (this.beginRefusal) throw this.beginRefusal;
        if (RUNNING.has(this.status.phase)) throw refuse('auth_busy', 'Вход уже выполняется.');
        this.status = { sessionId: this.status.sessionId + 1, phase: 'starting', message: MESSAGES.starting!, reason: null };
        this.startLeft = this.startReads;
        this.next = () => {};
        return { ...this.status };
      },
      apple_login_status: () => {
        if (this.status.phase === 'starting') {
          if (this.startLeft <= 0) this.set('email');
          else this.startLeft--;
        } else if (this.status.phase === 'waiting' && !this.holdWaiting) {
          this.next();
        }
        return { ...this.status };
      },
      apple_login_input: ({ sessionId, value }: { sessionId: number; value: string }) => {
        const phase = this.status.phase;
        if (phase === 'password' && this.prepare.state !== 'ready') throw refuse('login_prepare', 'Файлы для входа ещё готовятся.');
        const fits =
          phase === 'code'
            ? /^[0-9]{6}$/.test(value)
            : phase === 'password'
              ? !/[А-яЁё]/.test(value)
              : phase === 'email'
                ? !/[А-яЁё]/.test(value) && value.length <= 254 && value.trim() !== ''
                : false;
        // eslint-disable-next-line no-control-regex
        if (sessionId !== this.status.sessionId || value === '' || value.length > 1024 || /[\x00-\x1f\x7f-\x9f]/.test(value) || !fits) {
          throw refuse('auth_input', 'Проверьте введённые данные и текущий шаг входа.');
        }
        this.typed.push({ sessionId, phase, value });
        if (phase === 'email') {
          this.email = value;
          this.next = () => this.set('password');
        } else if (phase === 'password') {
          const id = this.identity(this.email);
          this.next = () => {
            if (!id || id.password !== value) this.set('error', 'password_wrong', FAILURES.password_wrong);
            else if (this.failAfterPassword) this.set('error', this.failAfterPassword, FAILURES[this.failAfterPassword] ?? 'Apple не подтвердила вход. Проверьте пароль и код. Если на устройстве появился запрос, подтвердите его и попробуйте снова.');
            else this.set('code');
          };
        } else {
          const id = this.identity(this.email)!;
          this.next = () => {
            if (value !== this.code) {
              this.set('code', 'code_wrong');
              return;
            }
            this.set('success');
            this.account = { available: true, email: id.email, dsid: id.dsid, emailHash: id.emailHash };
          };
        }
        this.set('waiting');
        return null;
      },
      apple_login_cancel: ({ sessionId }: { sessionId: number }) => {
        if (sessionId === this.status.sessionId && RUNNING.has(this.status.phase)) this.set('cancelled');
        return this.holdCancel ? this.holdCancel.then(() => null) : null;
      },
      apple_login_diagnostics: () => (this.status.phase === 'error' ? this.diagnostics : ''),
    };
  }

}
