// The real page over a scenario of the fake back end. The scenario is installed
// first (its import comes first), so the page's event hub finds the shell's
// global as it does under the real shell.
import './install_scenario';
import './register_pages';
import '../../src/main';
