// Chooses the scenario named by ?scenario= and installs its fake back end
// before anything of the page loads. Tests reach it as window.__fake: emit
// events, replace handlers, read the calls.
import { install_fake_backend, prepare_shell_global, type FakeHandler } from '../support/fake_backend';

export interface Scenario {
  /** False: the page runs as in a plain browser (no shell global, no commands). */
  desktop?: boolean;
  handlers(): Record<string, FakeHandler>;
  /**
   * A stand-in transfer page until the real one exists: "busy" reports a
   * working transfer, "save" opens the save-to-library dialog, "login" asks
   * for a sign-in as a run does (the expected account from window.__expected),
   * "library" lists the apps handed over and offers the library picker.
   */
  transfer?: 'busy' | 'save' | 'login' | 'library';
}

const scenarios = import.meta.glob<{ default: Scenario }>('./scenarios/*.ts', { eager: true });
const name = new URLSearchParams(location.search).get('scenario') ?? 'shell';
const found = scenarios[`./scenarios/${name}.ts`]?.default;
if (!found) throw new Error(`no scenario ${name}`);
export const scenario: Scenario = found;

if (scenario.desktop !== false) prepare_shell_global();
const backend = install_fake_backend(scenario.handlers());
(window as unknown as { __fake: typeof backend }).__fake = backend;
