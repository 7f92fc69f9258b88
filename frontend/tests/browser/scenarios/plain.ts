// The page in a plain browser: no shell global, so nothing is asked of a back end.
import type { Scenario } from '../install_scenario';

const scenario: Scenario = { desktop: false, handlers: () => ({}) };
export default scenario;
