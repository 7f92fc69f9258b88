// Evaluated after the scenario is installed and before the page starts: a
// scenario may put a stand-in transfer page into the shell's table.
import { useEffect } from 'preact/hooks';
import type { TransferPageProps } from '../../src/shell/pages';
import { shell_pages } from '../../src/shell/shell_pages';
import { scenario } from './install_scenario';

function BusyTransfer({ onWorkflowBusy }: TransferPageProps) {
  useEffect(() => onWorkflowBusy(true), []);
  return <main class="content" id="busy-transfer" />;
}

if (scenario.busyTransfer) shell_pages.transfer = BusyTransfer;
