// One phone that has not trusted this computer yet.
import { OLD } from '../../support/phones';
import { transfer_scenario } from '../transfer_scenario';
export default transfer_scenario({ phones: [{ ...OLD, accessible: false, name: '', iosVersion: '' }], apps: {} });
