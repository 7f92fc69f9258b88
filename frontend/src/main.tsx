import './styles/index.css';
import { start_ui } from './shell/start_ui';
import { watch_keyboard_use } from './shared/keyboard_use';
import { keep_tab_round } from './shared/tab_round';

watch_keyboard_use();
keep_tab_round();
start_ui(document.getElementById('root')!);
