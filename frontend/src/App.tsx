import { useEffect } from 'preact/hooks';
import { in_desktop } from './ipc/bridge';
import { AppleSessionProvider } from './session/AppleSession';
import { read_theme } from './session/storage';
import { ToastHost } from './toast/ToastHost';

function effective_dark(): boolean {
  const choice = read_theme();
  if (choice === 'dark') return true;
  return choice === 'system' && typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}

/** The frame the screens will be drawn into. */
export function App() {
  useEffect(() => {
    const html = document.documentElement;
    html.setAttribute('data-desktop', in_desktop ? 'true' : 'false');
    html.setAttribute('data-theme', effective_dark() ? 'dark' : 'light');
  }, []);
  return (
    <AppleSessionProvider>
      <div class="shell qd-app">
        <aside class="qd-side" />
        <main class="content">
          <p>Подготавливаем приложение…</p>
        </main>
      </div>
      <ToastHost />
    </AppleSessionProvider>
  );
}
