import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { AppAccount } from '../accounts/purchase_accounts';
import { keep_commands } from '../shared/command_text';
import { ArrowRightIcon, CheckIcon } from '../shared/icons';
import { PhoneMockup } from '../shared/PhoneMockup';
import { SummaryRows } from '../shared/SummaryRows';
import { PhoneAccountBadge } from './PhoneAccountBadge';
import { PhoneNote } from './PhoneNote';
import { WELCOME_DOTS, type PhoneCard, type PhoneView } from './phone_view';
import { RefreshButton } from './RefreshButton';
import { RoleChooser } from './RoleChooser';

export interface PhonePairViewProps {
  view: PhoneView;
  /** False until the phones were asked for once: no list yet is not "no phone". */
  listed: boolean;
  running: boolean;
  scanning: boolean;
  signingIn: boolean;
  tooMany: boolean;
  placeholderUnsupported: boolean;
  refreshError: string;
  onRefresh(): void;
  onSwap(): void;
  onChooseRole(role: 'source' | 'target'): void;
  onLogin(account: AppAccount): void;
  onGoto(go: string): void;
}

const reduced = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

function Notes({ tooMany, unsupported, error }: { tooMany: boolean; unsupported: boolean; error: string }) {
  return (
    <>
      {tooMany && (
        <p class="notice qd-pnotice warn">
          <b>Подключено больше двух устройств.</b>
          <span>Оставьте два iPhone, которые участвуют в переносе.</span>
        </p>
      )}
      {unsupported && (
        <p class="notice qd-pnotice">
          <b>Поиск заглушек на этом компьютере пока недоступен.</b>
          <span>Роль телефона выберите вручную.</span>
        </p>
      )}
      {error ? (
        <p class="notice qd-pnotice err" role="alert">
          {keep_commands(error)}
        </p>
      ) : null}
    </>
  );
}

interface WelcomeProps {
  scanning: boolean;
  phonesShown: boolean;
  /** Why no phone may come (no phone service, too many devices): read where the person waits for it. */
  notes: ComponentChildren;
  onRefresh(): void;
}

function Welcome({ scanning, phonesShown, notes, onRefresh }: WelcomeProps) {
  const [help, setHelp] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (help) box.current?.scrollIntoView({ behavior: reduced() ? 'auto' : 'smooth', block: 'nearest' });
  }, [help]);
  useEffect(() => {
    if (phonesShown) setHelp(false);
  }, [phonesShown]);
  return (
    <div class="qd-hero">
      <div class="qd-hero-pic" aria-hidden="true">
        <span class="qd-hero-ring" />
        <span class="qd-hero-ring two" />
        <PhoneMockup kind="source" label="iPhone" dots={WELCOME_DOTS} />
        <span class="qd-hero-cable" />
      </div>
      <div class="qd-hero-text">
        <h1 tabIndex={-1}>
          Привычные приложения —
          <br />
          на новом iPhone
        </h1>
        <p class="page-description">
          Подключите iPhone кабелем и разблокируйте его.
          <br />
          Если появится запрос, нажмите «Доверять».
        </p>
        {notes}
        <p class="qd-wait" role="status">
          <span class="qd-wait-spin spinning" aria-hidden="true" />
          Ждём iPhone
        </p>
        <button type="button" class="qd-helplink" aria-expanded={help} onClick={() => setHelp(!help)}>
          Телефон не появляется?
        </button>
        {/* Always laid out, shown only when asked for: the text beside the picture is centred with
            the box's room kept, so opening it moves nothing, this link least of all. */}
        <div class={help ? 'qd-helpbox' : 'qd-helpbox shut'} ref={box} aria-hidden={help ? undefined : 'true'}>
          <ul>
            <li>Разблокируйте iPhone и нажмите «Доверять».</li>
            <li>Если запроса не было, переподключите кабель.</li>
            <li>Кабель должен передавать данные, а не только заряжать.</li>
          </ul>
          {/* Unavailable while it reads, yet not disabled, which would drop its focus, as the
              refresh button beside the phones. */}
          <button
            type="button"
            class={scanning ? 'secondary spinning-text' : 'secondary'}
            aria-disabled={scanning ? 'true' : undefined}
            onClick={() => {
              if (!scanning) onRefresh();
            }}
          >
            {/* Not spun in a closed box, where nobody sees it. */}
            {scanning && help && <span class="qd-spin" aria-hidden="true" />}
            Проверить снова
          </button>
        </div>
      </div>
    </div>
  );
}

function Heading({ phone }: { phone: PhoneCard }) {
  return (
    <div class="qd-phead">
      <h2>{phone.model}</h2>
      <p class="qd-pname">{phone.name}</p>
      {phone.ios && <p class="qd-pios">iOS {phone.ios}</p>}
    </div>
  );
}

function Side({ phone, role, props }: { phone: PhoneCard; role: 'source' | 'target'; props: PhonePairViewProps }) {
  const [unpair, setUnpair] = useState(false);
  const locked = props.running;
  return (
    <div class={`qd-phoneblock ${role}`}>
      <PhoneMockup kind={role} small preview={phone.preview} phone={phone.udid} label={phone.model} dots={phone.dots} />
      <div class="qd-pside">
        <span class={phone.status === 'untrusted' ? 'qd-pill warn' : `qd-pill ${role}`}>
          {phone.status === 'untrusted' ? 'Нужно доверие' : role === 'source' ? 'Источник' : 'Получатель'}
        </span>
        <Heading phone={phone} />
        {phone.badge && (
          <PhoneAccountBadge badge={phone.badge} compact disabled={locked} signingIn={props.signingIn} onLogin={() => props.onLogin(phone.badge!.account)} />
        )}
        <PhoneNote status={phone.status} error={phone.error} />
        {role === 'target' && !locked && (
          <>
            <button type="button" class="qd-unpair" aria-expanded={unpair} onClick={() => setUnpair(!unpair)}>
              Отключить второй iPhone
            </button>
            {unpair && <p class="qd-unpair-hint">Отключите кабель второго iPhone.</p>}
          </>
        )}
      </div>
    </div>
  );
}

/** The phones: a welcome without one, one phone with its role, or the pair. */
export function PhonePairView(props: PhonePairViewProps) {
  const { view, running, scanning } = props;
  const notes = <Notes tooMany={props.tooMany} unsupported={props.placeholderUnsupported && view.kind !== 'empty'} error={props.refreshError} />;

  if (view.kind === 'empty') {
    if (running) {
      return (
        <section class="qd-phones qd-block" aria-label="Телефоны">
          <p class="notice qd-pnotice warn">
            <b>iPhone не подключён.</b>
            <span>Подключите его кабелем и разблокируйте.</span>
          </p>
          {notes}
        </section>
      );
    }
    // Until the phones are read, nothing: the welcome would say none is connected, and a page
    // started again beside two phones takes a few seconds to read them.
    if (!props.listed) return null;
    return (
      <section class="qd-phones qd-block empty" aria-label="Подключение iPhone">
        <Welcome scanning={scanning} phonesShown={false} notes={notes} onRefresh={props.onRefresh} />
      </section>
    );
  }

  if (view.kind === 'pair') {
    const bothSettled = view.source.status !== 'untrusted' && view.source.status !== 'error' && view.target.status !== 'untrusted' && view.target.status !== 'error';
    return (
      <section class="qd-phones qd-block pair" aria-label="Телефоны">
        <div class="qd-phones-head">
          <h2 class="section-kicker" tabIndex={-1}>
            Телефоны
          </h2>
          <RefreshButton scanning={scanning} locked={running} onRefresh={props.onRefresh} />
        </div>
        <div class="qd-pairblock">
          {/* Keyed by phone: when the pair turns round, each card moves with its picture and badge
              instead of one place drawing the other phone over what it showed. */}
          <Side key={view.source.udid} phone={view.source} role="source" props={props} />
          <div class="qd-parrow">
            <span class="qd-arr" aria-hidden="true">
              <ArrowRightIcon size={20} />
            </span>
            <button type="button" class="qd-swap" title="Поменять источник и получатель местами" disabled={running} onClick={props.onSwap}>
              Поменять
            </button>
          </div>
          <Side key={view.target.udid} phone={view.target} role="target" props={props} />
          <div class="qd-pstats">
            <SummaryRows rows={view.stats} reading={!view.stats && bothSettled} onGoto={props.onGoto} />
          </div>
        </div>
        {notes}
      </section>
    );
  }

  const { phone, role, chooser, stats, second } = view;
  const kind = role ?? 'source';
  const untrusted = phone.status === 'untrusted';
  return (
    <section class="qd-phones qd-block single" aria-label="Телефоны">
      <div class="qd-single">
        <PhoneMockup kind={kind} preview={phone.preview} phone={phone.udid} label={phone.model} dots={phone.dots} check={!untrusted} />
        <div class="qd-pside">
          <div class="qd-phones-head">
            <span class={untrusted ? 'qd-pill warn' : 'qd-pill usb'}>
              {untrusted ? (
                'Нужно доверие'
              ) : (
                <>
                  <CheckIcon size={12} />
                  Подключён по USB
                </>
              )}
            </span>
            <RefreshButton scanning={scanning} locked={running} onRefresh={props.onRefresh} />
          </div>
          <Heading phone={phone} />
          {role && phone.badge && (
            <PhoneAccountBadge badge={phone.badge} compact={false} disabled={running} signingIn={props.signingIn} onLogin={() => props.onLogin(phone.badge!.account)} />
          )}
          <PhoneNote status={phone.status} error={phone.error} />
          {!untrusted && (
            <div class="qd-roles">
              <div class="qd-seg" role="group" aria-label="Роль телефона">
                <button type="button" class={role === 'source' ? 'on' : undefined} aria-pressed={role === 'source'} disabled={running} onClick={() => props.onChooseRole('source')}>
                  Источник
                </button>
                <button type="button" class={role === 'target' ? 'on' : undefined} aria-pressed={role === 'target'} disabled={running} onClick={() => props.onChooseRole('target')}>
                  Получатель
                </button>
              </div>
              {role && <span class="qd-roles-hint">{role === 'target' ? 'Сюда восстановим приложения' : 'Отсюда скачаем приложения'}</span>}
            </div>
          )}
          {!chooser && <SummaryRows rows={stats} reading={!stats && phone.status === 'reading'} onGoto={props.onGoto} />}
          {second === 'source' && (
            <p class="qd-second">
              <b>Подключите второй iPhone.</b>
              <span>Сравним приложения и сразу перенесём то, чего на нём нет.</span>
            </p>
          )}
          {second === 'target' && (
            <p class="qd-second">
              <span>Второй iPhone не обязателен: заглушки восстановим и без него.</span>
              <span>Подключите его, если хотите сравнить приложения.</span>
            </p>
          )}
        </div>
      </div>
      {chooser && (
        <RoleChooser locked={running} onChoose={props.onChooseRole} />
      )}
      {notes}
    </section>
  );
}
