// No phone connected: the welcome.
import { transfer_scenario } from '../transfer_scenario';
export default transfer_scenario({ phones: [], apps: {} });
