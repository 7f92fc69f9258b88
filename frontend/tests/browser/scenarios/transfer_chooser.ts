// One phone without placeholders: the page asks what it is.
import { OLD, SOURCE_APPS } from '../../support/phones';
import { transfer_scenario } from '../transfer_scenario';
export default transfer_scenario({ phones: [OLD], apps: { [OLD.udid]: SOURCE_APPS } });
