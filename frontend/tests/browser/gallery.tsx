import './install_fake';
import '../../src/styles/index.css';
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { apple_account, list_devices } from '../../src/ipc/commands';
import { error_text } from '../../src/ipc/errors';
import type { DeviceInfo, InstallProgress } from '../../src/ipc/records';
import { use_event } from '../../src/ipc/use_event';
import { format_size } from '../../src/labels/format_size';
import { model_name } from '../../src/labels/models';
import { plural_ru } from '../../src/labels/plural';
import { AppCard, type CardView } from '../../src/shared/AppCard';
import { ModalDialog } from '../../src/shared/ModalDialog';
import { PhoneMockup } from '../../src/shared/PhoneMockup';
import { StartBar } from '../../src/shared/StartBar';
import { SummaryRows } from '../../src/shared/SummaryRows';
import { show_toast } from '../../src/toast/toast';
import { ToastHost } from '../../src/toast/ToastHost';

const params = new URLSearchParams(location.search);
const theme = params.get('theme');
if (theme === 'light' || theme === 'dark') document.documentElement.setAttribute('data-theme', theme);

const ICON =
  'data:image/svg+xml,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="60" height="60"><rect width="60" height="60" fill="#1d8f5a"/><circle cx="30" cy="30" r="14" fill="#fff"/></svg>',
  );

const cards: Array<{ card: CardView; icon?: string }> = [
  { card: { id: 'ru.yandex.maps', name: 'Карты', selected: true, certificate: false, saved: true, badge: 'cloud', tag: { store: 'store', text: 'В App Store' } }, icon: ICON },
  { card: { id: 'com.bank.old', name: 'Банк', selected: false, certificate: false, saved: false, badge: 'miss', tag: { store: 'miss', text: 'Нет в App Store' }, tip: { kind: 'miss', text: 'Из покупок', lines: ['Приложения нет в App Store.', 'Скачаем из ваших покупок.'] } } },
  { card: { id: 'org.corp.mail', name: 'почта', selected: false, certificate: true, saved: false, badge: 'ent', tip: { kind: 'ent', text: 'Сертификат', lines: ['Установлено не из App Store — перенести нельзя.'] } } },
  { card: { id: 'com.game.broken', name: 'Игра', selected: true, certificate: false, saved: false }, icon: 'appicon://localhost/com.game.broken' },
  { card: { id: 'a.run1', name: 'Погода', selected: true, certificate: false, saved: false, run: { spin: true, text: 'Скачиваем 45%', bar: 45 } } },
  { card: { id: 'a.run2', name: 'Музыка', selected: true, certificate: false, saved: false, run: { tone: 'ok', kind: 'installed', text: 'Установлено' } } },
  { card: { id: 'a.run3', name: 'Такси', selected: true, certificate: false, saved: false, run: { tone: 'err', kind: 'failed', text: 'Ошибка', why: 'Apple не выдала приложение' } } },
  { card: { id: 'a.run4', name: 'Книги', selected: true, certificate: false, saved: false, run: { kind: 'queued', text: 'В очереди', note: 'после «Такси»', bar: 'ind' } } },
];

function Gallery() {
  const [devices, setDevices] = useState<DeviceInfo[] | null>(null);
  const [accountError, setAccountError] = useState('');
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [modal, setModal] = useState(params.get('modal') === '1');
  const [selected, setSelected] = useState<string[]>([]);
  const [started, setStarted] = useState(0);
  const [barKey, setBarKey] = useState(0);

  useEffect(() => {
    list_devices().then(setDevices, (e) => setAccountError(error_text(e)));
    apple_account().then(
      () => setAccountError('нет ошибки'),
      (e) => setAccountError(error_text(e)),
    );
  }, []);
  use_event('installation-progress', setProgress);

  return (
    <div class="shell qd-app">
      <aside class="qd-side">
        <ToastHost />
        <p class="section-kicker">ВИТРИНА</p>
      </aside>
      <main class="content unified-workspace">
        <h1>Общие компоненты</h1>
        <p class="page-description" id="devices">
          {devices
            ? devices.map((d) => `${d.name} · ${model_name(d)}`).join('; ')
            : 'Читаем…'}
        </p>
        <p class="notice" id="account-error">{accountError}</p>
        <p id="plural">
          {[1, 3, 11, 21].map((n) => `${n} ${plural_ru(n, 'app')}`).join(', ')} · {format_size(1610612736)}
        </p>
        <SummaryRows
          rows={[
            { key: 'sel', mark: 'sel', count: selected.length || 4, label: 'выбрано', sub: 'из 8', tone: 'blue', go: 'sel' },
            { key: 'miss', mark: 'miss', count: 1, label: 'нет в App Store', sub: 'скачаем из покупок', go: 'miss' },
            { key: 'ent', mark: 'entm', count: 1, label: 'по сертификату', tone: 'warn' },
            { key: 'err', mark: 'err', count: 1, label: 'ошибка', tone: 'err' },
            { key: 'inst', mark: 'inst', count: 2, label: 'в библиотеке' },
          ]}
          onGoto={(go) => show_toast('Показываем: ' + go)}
        />
        <div style={{ height: '16px' }} />
        <SummaryRows reading />
        <div style={{ height: '16px' }} />
        <div class="qd-apps">
          <div class="qd-grid" id="grid">
            {cards.map(({ card, icon }) => (
              <AppCard
                key={card.id}
                card={{ ...card, selected: card.selected || selected.includes(card.id) }}
                icon={icon}
                onToggle={(id) => setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : [...s, id]))}
                onBlocked={() => show_toast('Это приложение установлено не из App Store')}
                onSave={() => show_toast('Сохранено в библиотеку')}
              />
            ))}
            <AppCard
              card={{
                id: 'live.progress',
                name: 'Прогресс',
                selected: true,
                certificate: false,
                saved: false,
                run: progress
                  ? { spin: true, text: `Ставим ${progress.percent ?? 0}%`, bar: progress.percent ?? 'ind' }
                  : { kind: 'queued', text: 'Ждём событие' },
              }}
              onToggle={() => {}}
              onBlocked={() => {}}
              onSave={() => {}}
            />
          </div>
        </div>
        <div id="phones" style={{ display: 'flex', flexWrap: 'wrap', gap: '28px', alignItems: 'flex-end', margin: '24px 0' }}>
          <PhoneMockup kind="source" label="iPhone" dots={['inst', 'fill', 'inst', 'fill', 'fill', 'inst', 'fill', 'inst']} />
          <PhoneMockup kind="target" label="iPhone 16" check dots={['inst', 'miss', 'cloud', 'inst', 'miss', 'cloud', 'miss', 'inst']} />
          <PhoneMockup kind="source" small label="iPhone 13" dots={['inst', 'inst', 'gap', 'gap', 'gap', 'gap', 'gap', 'gap']} />
          <PhoneMockup kind="target" small check label="iPhone 16" preview={ICON} dots={[]} />
        </div>
        <button type="button" class="qd-dbtn sec" id="open-modal" onClick={() => setModal(true)}>
          Открыть диалог
        </button>
        <button type="button" class="qd-dbtn sec" id="remount-bar" onClick={() => setBarKey((k) => k + 1)}>
          Показать панель заново
        </button>
        <span id="started">{started}</span>
        <div style={{ height: '900px' }} />
        <StartBar
          key={barKey}
          cue
          view={{ title: 'Выбрано 4 из 8', sub: ['Не отключайте кабель.', 'Это займёт несколько секунд.'], label: 'Скачать и установить', count: 4 }}
          onStart={() => setStarted((n) => n + 1)}
        />
      </main>
      {modal && (
        <ModalDialog label="Переместить в группу" onClose={() => setModal(false)}>
          <h2>Переместить в группу</h2>
          <p>Отмечено приложений: 3</p>
          <div class="qd-dacts" style={{ marginTop: '16px' }}>
            <button type="button" class="qd-dbtn sec" onClick={() => setModal(false)}>
              Отмена
            </button>
            <button type="button" class="qd-dbtn primary">Переместить</button>
          </div>
        </ModalDialog>
      )}
    </div>
  );
}

render(<Gallery />, document.getElementById('root')!);
// For a test that shows a toast under a clock it holds.
(window as unknown as { __show_toast: typeof show_toast }).__show_toast = show_toast;
