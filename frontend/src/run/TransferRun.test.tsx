import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { install_fake_backend, type FakeBackend } from '../../tests/support/fake_backend';
import { click, mount } from '../../tests/support/render';
import { run_backend_handlers } from '../../tests/support/run_backend';
import type { DeviceInfo, DownloadRequest } from '../ipc/records';
import { AppleSessionProvider, use_apple_session, type AppleSession } from '../session/AppleSession';
import type { RunApp as HandedApp, RunPageParts, TransferRunProps } from '../transfer/handoff';
import { TransferRun } from './TransferRun';

let backend: FakeBackend;
const phone: DeviceInfo = { udid: 'T-1', name: 'Новый', model: 'iPhone14,5', iosVersion: '17.5', accessible: true, activationDate: null };
const account = { available: true, email: 'owner@example.com', dsid: '7', emailHash: 'h7' };

beforeEach(() => {
  localStorage.clear();
  backend = install_fake_backend({
    ...run_backend_handlers(),
    apple_account: () => account,
    history_attempt_progress: () => null,
    download_app: ({ request }: { request: DownloadRequest }) => ({ status: 'ready', message: '', version: '2.0', externalVersionId: '42', bytes: 10 }),
    install_app: () => ({ status: 'installed', message: 'Установлено', started: true }),
    library_read: () => ({ schemaVersion: 1, apps: [{ bundleId: 'com.example.a' }], groups: [] }),
  });
});
afterEach(() => backend.uninstall());

async function until(condition: () => boolean): Promise<void> {
  for (let i = 0; i < 300; i++) {
    if (condition()) return;
    await new Promise((r) => setTimeout(r, 2));
  }
  throw new Error('timed out');
}

const app = (id: string): HandedApp =>
  ({
    bundleId: 'com.example.' + id,
    name: 'App ' + id.toUpperCase(),
    appStoreId: '10' + id.charCodeAt(0),
    version: '1.0',
    externalVersionId: null,
    accountDsid: '7',
    accountEmailHash: 'h7',
    accountEmailFull: 'owner@example.com',
  }) as unknown as HandedApp;

describe('TransferRun', () => {
  it('starts on its own, draws its cards locked and reaches the summary; the busy flags follow the run', async () => {
    const workflow: boolean[] = [];
    const install: boolean[] = [];
    let session!: AppleSession;
    const props: TransferRunProps = {
      runId: 1,
      renderPage: (parts: RunPageParts) => (
        <main>
          {parts.grid}
          {parts.panel}
        </main>
      ),
      scene: <div />,
      startNow: true,
      shown: true,
      onWorkflowBusy: (b) => workflow.push(b),
      accountMode: 'personal',
      phones: [phone],
      sourceId: '',
      preferredTargetId: phone.udid,
      placeholders: 0,
      apps: [app('a'), app('b')],
      icons: {},
      onInstallBusy: (b) => install.push(b),
      onHome: vi.fn(),
      onBack: vi.fn(),
    };
    function SignedIn() {
      session = use_apple_session();
      return <TransferRun {...props} />;
    }
    const view = mount(
      <AppleSessionProvider>
        <SignedIn />
      </AppleSessionProvider>,
    );
    session.setAccount(account);
    await until(() => view.container.textContent!.includes('Всё готово: установлено 2'));
    const section = view.container.querySelector('section[aria-label="Приложения в переносе"]')!;
    expect([...section.querySelectorAll('.qd-tag')].map((t) => t.textContent)).toEqual(['Установлено', 'Установлено']);
    expect(section.querySelectorAll('input, button:not([disabled])').length).toBe(0);
    expect(workflow).toEqual([true, false]);
    expect(install).toEqual([true, false]);
    expect(session.busy).toBe(false);
    const done = [...view.container.querySelectorAll('button')].find((b) => b.textContent === 'Готово')!;
    await new Promise((r) => setTimeout(r, 520));
    click(done);
    await until(() => (props.onHome as ReturnType<typeof vi.fn>).mock.calls.length === 1);
  });
});
