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
Object.assign(window, { __signin: signin, __Refusal: Refusal });

const scenario: Scenario = {
  transfer: 'login',
  handlers: () => ({
    ...shell.handlers(),
    ...signin.handlers(),
    list_install_packages: () => [
      { name: 'Карты', bundleId: 'ru.example.maps', appStoreId: '1001', version: '2.0', externalVersionId: '7', accountEmail: 'anna@example.com', bytes: 184_000_000 },
      { name: 'Такси', bundleId: 'ru.example.taxi', appStoreId: '1002', version: '5.1', externalVersionId: '8', accountEmail: 'anna@example.com', bytes: 96_500_000 },
    ],
  }),
};
export default scenario;
