import './styles/index.css';
import { start_ui } from './shell/start_ui';
import { watch_keyboard_use } from './shared/keyboard_use';

watch_keyboard_use();
start_ui(document.getElementById('root')!);
