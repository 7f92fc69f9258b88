import type { PhoneStatus } from './phone_view';

/** What a phone needs from the user: trust, or a read that failed. */
export function PhoneNote({ status, error }: { status: PhoneStatus; error: string }) {
  if (status === 'untrusted') {
    return (
      <p class="qd-pnote warn" role="status">
        <b>Разблокируйте iPhone и нажмите «Доверять».</b>
        <span>Список приложений появится здесь сам.</span>
      </p>
    );
  }
  if (status === 'error') {
    return (
      <p class="qd-pnote err" role="alert">
        <b>Не удалось прочитать приложения.</b>
        <span>{error}</span>
      </p>
    );
  }
  return null;
}
