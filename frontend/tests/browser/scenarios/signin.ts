// The account area over the sign-in stand-in: nobody signed in, the
// preparation done, a stand-in transfer page that asks for a sign-in.
// Tests steer the stand-in through window.__signin.
import { Refusal } from '../../support/fake_backend';
import { FakeSignIn } from '../../support/fake_signin';
import type { Scenario } from '../install_scenario';
import shell from './shell';

const signin = new FakeSignIn();
signin.identities.push({ email: 'boris@example.com', password: 'boris-pass', dsid: '20000077', emailHash: 'hash-boris' });
// ?prepare=running: the first-login preparation is still downloading when the page starts.
if (new URLSearchParams(location.search).get('prepare') === 'running') {
  signin.prepare = { state: 'running', done: 23_500_000, total: 80_400_000, attempt: 0, retryIn: 0, reason: null };
}
// ?tool=missing: no App Store tool, answered as the back end answers then.
const toolMissing = new URLSearchParams(location.search).get('tool') === 'missing';
const noTool = (refused: string) => new Refusal({ code: 'missing_tool', message: `${refused}: не найдена программа ipatool. Установите её в папку из PATH или в папку tools рядом с программой и перезапустите программу.` });
if (toolMissing) {
  signin.prepare = { state: 'failed', done: 0, total: 0, attempt: 0, retryIn: 0, reason: 'missing_tool' };
  signin.beginRefusal = noTool('Вход в аккаунт недоступен');
}
Object.assign(window, { __signin: signin, __Refusal: Refusal });

const scenario: Scenario = {
  transfer: 'login',
  handlers: () => ({
    ...shell.handlers(),
    ...signin.handlers(),
    ...(toolMissing && {
      apple_account: () => {
        throw noTool('Скачивание недоступно');
      },
      apple_logout: () => {
        throw noTool('Вход в аккаунт недоступен');
      },
    }),
    list_install_packages: () => [
      { name: 'Карты', bundleId: 'ru.example.maps', appStoreId: '1001', version: '2.0', externalVersionId: '7', accountEmail: 'anna@example.com', bytes: 184_000_000 },
      { name: 'Такси', bundleId: 'ru.example.taxi', appStoreId: '1002', version: '5.1', externalVersionId: '8', accountEmail: 'anna@example.com', bytes: 96_500_000 },
    ],
  }),
};
export default scenario;
