// Evaluated after the scenario is installed and before the page starts: a
// scenario may put a stand-in transfer page into the shell's table.
import { useEffect, useState } from 'preact/hooks';
import type { AppAccount } from '../../src/accounts/purchase_accounts';
import { SaveToLibraryDialog } from '../../src/library/SaveToLibraryDialog';
import { use_apple_session } from '../../src/session/AppleSession';
import type { TransferPageProps } from '../../src/shell/pages';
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
      <button id="ask-login" onClick={() => session.requestLogin((window as { __expected?: AppAccount }).__expected ?? null)}>
        Войти для переноса
      </button>
    </main>
  );
}

if (scenario.transfer === 'busy') shell_pages.transfer = BusyTransfer;
if (scenario.transfer === 'login') shell_pages.transfer = LoginTransfer;
if (scenario.transfer === 'save') shell_pages.transfer = SaveTransfer;
