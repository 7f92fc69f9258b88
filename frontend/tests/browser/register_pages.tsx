// Evaluated after the scenario is installed and before the page starts: a
// scenario may put a stand-in transfer page into the shell's table.
import { useEffect, useState } from 'preact/hooks';
import type { AppAccount } from '../../src/accounts/purchase_accounts';
import { LibraryPickerForTransfer } from '../../src/library/AddFromLibrary';
import { SaveToLibraryDialog } from '../../src/library/SaveToLibraryDialog';
import { use_apple_session } from '../../src/session/AppleSession';
import type { IconMap, TransferApp, TransferPageProps } from '../../src/shell/pages';
import { shell_pages } from '../../src/shell/shell_pages';
import { scenario } from './install_scenario';

function BusyTransfer({ onWorkflowBusy }: TransferPageProps) {
  useEffect(() => onWorkflowBusy(true), []);
  return <main class="content" id="busy-transfer" />;
}

const ICON =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPhfDwAEhgHBmBbW6wAAAABJRU5ErkJggg==';

const apps = ['Карты', 'Такси', 'Банк', 'Почта', 'Музыка', 'Книги', 'Погода', 'Заметки'].map((name, i) => ({
  bundleId: `ru.example.app${i}`,
  name,
  version: `${i + 1}.0`,
  appStoreId: String(1000 + i),
  externalVersionId: String(800 + i),
}));

function SaveTransfer(_: TransferPageProps) {
  const [open, setOpen] = useState(true);
  return (
    <main class="content" id="save-transfer">
      <button id="open-save" onClick={() => setOpen(true)}>
        Сохранить в библиотеку
      </button>
      {open && <SaveToLibraryDialog apps={apps} icons={{ [apps[0]!.bundleId]: ICON }} onClose={() => setOpen(false)} onSaved={() => {}} />}
    </main>
  );
}

function LoginTransfer(_: TransferPageProps) {
  const session = use_apple_session();
  return (
    <main class="content" id="login-transfer">
      {/* Disabled while a sign-in runs, as the page's own buttons that ask for one are. */}
      <button id="ask-login" disabled={session.authenticating} onClick={() => session.requestLogin((window as { __expected?: AppAccount }).__expected ?? null)}>
        Войти для переноса
      </button>
    </main>
  );
}

/**
 * Until the real transfer page lands: lists what the library hands over, from
 * the shell's request (replace) and from the picker (added).
 */
function LibraryTransfer({ libraryRequest }: TransferPageProps) {
  const [handed, setHanded] = useState<Array<{ apps: TransferApp[]; icons: IconMap; replace: boolean }>>([]);
  const [picking, setPicking] = useState(false);
  useEffect(() => {
    if (libraryRequest) setHanded((old) => [...old, { apps: libraryRequest.apps, icons: libraryRequest.icons, replace: true }]);
  }, [libraryRequest?.id]);
  return (
    <main class="content" id="library-transfer">
      <button type="button" onClick={() => setPicking(true)}>
        Добавить из библиотеки
      </button>
      {picking && (
        <LibraryPickerForTransfer
          onPick={(apps, icons) => setHanded((old) => [...old, { apps, icons, replace: false }])}
          onClose={() => setPicking(false)}
        />
      )}
      <ol id="handed">
        {handed.map((h, i) => (
          <li key={i} data-replace={String(h.replace)}>
            {h.apps.map((a) => a.name + (a.fromCatalog ? ' (каталог)' : '')).join(', ')}
          </li>
        ))}
      </ol>
    </main>
  );
}

if (scenario.transfer === 'library') shell_pages.transfer = LibraryTransfer;
if (scenario.transfer === 'busy') shell_pages.transfer = BusyTransfer;
if (scenario.transfer === 'login') shell_pages.transfer = LoginTransfer;
if (scenario.transfer === 'save') shell_pages.transfer = SaveTransfer;
