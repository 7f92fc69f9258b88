import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { in_desktop } from '../ipc/bridge';
import { GearIcon, GridIcon, HistoryIcon, BookmarkIcon, MoonIcon, ShieldCheckIcon, SunIcon } from '../shared/icons';
import { ToastHost } from '../toast/ToastHost';
import { UpdateBanner } from '../update/UpdateBanner';
import type { IconMap, LibraryRequest, PageId, ShellPages, TransferApp } from './pages';
import { shell_pages } from './shell_pages';
import { use_theme } from './theme';
import { focus_next_heading } from '../shared/focus_keeper';
import { APP_VERSION } from './version';

interface NavEntry {
  page: 'transfer' | 'library' | 'history';
  label: string;
  icon: () => ComponentChildren;
}

const NAV: NavEntry[] = [
  { page: 'transfer', label: 'Перенос', icon: () => <GridIcon size={18} /> },
  { page: 'library', label: 'Библиотека', icon: () => <BookmarkIcon size={18} /> },
  { page: 'history', label: 'История', icon: () => <HistoryIcon size={18} /> },
];

export interface AppShellProps {
  pages?: ShellPages;
  /** What the side bar's account area holds inside the desktop shell; it then hosts the toasts itself. */
  account?: ComponentChildren;
}

/**
 * The side bar's foot buttons draw their own tooltip. The window shows a title as a tooltip below
 * the pointer, and at the window's bottom edge that one hung out of the window, cut off.
 */
function FootTip({ text }: { text: string }) {
  return (
    <span class="qd-foot-tip" aria-hidden="true">
      {text}
    </span>
  );
}

function first_page(pages: ShellPages): PageId {
  const built = NAV.find((entry) => pages[entry.page]);
  return built ? built.page : 'settings';
}

/** The frame of the interface: side bar, page area, theme. */
export function AppShell({ pages = shell_pages, account }: AppShellProps) {
  const [page, setPage] = useState<PageId>(() => first_page(pages));
  const [workflowBusy, setWorkflowBusy] = useState(false);
  const [libraryRequest, setLibraryRequest] = useState<LibraryRequest | null>(null);
  const theme = use_theme();
  const [desktopMark] = useState(() => {
    document.documentElement.setAttribute('data-desktop', in_desktop ? 'true' : 'false');
    return in_desktop;
  });

  const Transfer = pages.transfer;
  const Library = pages.library;
  const History = pages.history;
  const Settings = pages.settings;

  // A control of a page that opens the transfer page leaves with its own page: the transfer page
  // takes the focus.
  const to_transfer = () => {
    focus_next_heading();
    setPage('transfer');
  };
  const install = (apps: TransferApp[], icons: IconMap) => {
    // A fresh id for each request: the same apps asked twice are taken in twice.
    setLibraryRequest({ id: crypto.randomUUID(), apps, icons });
    to_transfer();
  };

  return (
    <div class="shell qd-app">
      <aside class="qd-side">
        <div class="qd-acc" hidden={!desktopMark}>
          {desktopMark && (account ?? <ToastHost />)}
        </div>
        <nav class="qd-nav" aria-label="Основная навигация">
          {NAV.filter((entry) => pages[entry.page]).map((entry) => {
            const on = page === entry.page;
            // The library is closed while a transfer works, yet its button is not disabled: a
            // transfer may start or take up again while it holds the focus, and a disabled button
            // drops it to the page's body.
            const closed = entry.page === 'library' && workflowBusy;
            return (
              <button
                type="button"
                key={entry.page}
                class={on ? 'on' : undefined}
                aria-current={on ? 'page' : undefined}
                aria-disabled={closed ? 'true' : undefined}
                onClick={() => {
                  if (!closed) setPage(entry.page);
                }}
              >
                {entry.icon()}
                <span>{entry.label}</span>
              </button>
            );
          })}
        </nav>
        <UpdateBanner busy={workflowBusy} />
        <div class="qd-side-foot">
          <span class="qd-side-ver">Tezmar {APP_VERSION}</span>
          <div class="qd-foot-acts">
            <button
              type="button"
              class={page === 'settings' ? 'qd-iconbtn on' : 'qd-iconbtn'}
              aria-label="Настройки"
              aria-current={page === 'settings' ? 'page' : undefined}
              onClick={() => setPage('settings')}
            >
              <GearIcon size={17} />
              <FootTip text="Настройки" />
            </button>
            <button
              type="button"
              class="qd-iconbtn"
              aria-label={theme.dark ? 'Включить светлую тему' : 'Включить тёмную тему'}
              onClick={theme.toggle}
            >
              {theme.dark ? <SunIcon size={17} /> : <MoonIcon size={17} />}
              <FootTip text={theme.dark ? 'Светлая тема' : 'Тёмная тема'} />
            </button>
          </div>
        </div>
      </aside>
      <div class="qd-main">
        {Transfer && (
          // Always mounted: phones, selections and a running transfer outlive a visit to another page.
          <div class="qd-transfer-wrap" hidden={page !== 'transfer'}>
            <Transfer active={page === 'transfer'} libraryRequest={libraryRequest} onWorkflowBusy={setWorkflowBusy} />
          </div>
        )}
        {page === 'library' && Library && (
          <Library onChooseApps={to_transfer} onInstall={install} />
        )}
        {page === 'history' && History && <History onGoToTransfer={to_transfer} />}
        {page === 'settings' && <Settings theme={theme} />}
        <p class="app-footnote">
          <ShieldCheckIcon size={14} />
          <span>Чтение по USB · скачивание через ваш Apple Account</span>
        </p>
      </div>
    </div>
  );
}
