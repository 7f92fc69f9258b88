import './styles/index.css';
import { start_ui } from './shell/start_ui';

start_ui(document.getElementById('root')!);
