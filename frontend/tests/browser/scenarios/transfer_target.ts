// One phone with placeholders: it is the target, alone.
import { NEW, TARGET_APPS } from '../../support/phones';
import { transfer_scenario } from '../transfer_scenario';
export default transfer_scenario({ phones: [NEW], apps: { [NEW.udid]: TARGET_APPS } });
