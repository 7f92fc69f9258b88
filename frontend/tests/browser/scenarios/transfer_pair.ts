// The old phone and the new one with placeholders: the list in sections.
import { NEW, OLD, SOURCE_APPS, TARGET_APPS } from '../../support/phones';
import { transfer_scenario } from '../transfer_scenario';
// The new phone is listed first: the roles follow the placeholders, not the order.
export default transfer_scenario({ phones: [NEW, OLD], apps: { [OLD.udid]: SOURCE_APPS, [NEW.udid]: TARGET_APPS } });
