import type { ComponentChildren } from 'preact';
import { CheckIcon, InfoIcon, LaptopIcon, MoonIcon, SunIcon } from '../shared/icons';
import type { ThemeChoice } from '../session/storage';
import { UpdateNote } from '../update/UpdateBanner';
import type { SettingsPageProps } from './pages';
import { APP_VERSION } from './version';

const OPTIONS: Array<{ choice: ThemeChoice; label: string; icon: () => ComponentChildren }> = [
  { choice: 'light', label: 'Светлая', icon: () => <SunIcon size={18} /> },
  { choice: 'dark', label: 'Тёмная', icon: () => <MoonIcon size={18} /> },
  { choice: 'system', label: 'Системная', icon: () => <LaptopIcon size={18} /> },
];

const ABOUT_NOTICE =
  'Доступны чтение iPhone и сравнение приложений по USB, скачивание приложений через Apple Account и установка скачанных приложений на выбранный iPhone. Тема сохраняется на компьютере.';

export function SettingsPage({ theme }: SettingsPageProps) {
  return (
    <main class="content secondary-page settings-page">
      <p class="section-kicker">ВАШЕ РАБОЧЕЕ ПРОСТРАНСТВО</p>
      <h1>Как вам удобно</h1>
      <p class="page-description">Внешний вид и параметры первой версии.</p>
      <section class="settings-card" aria-labelledby="settings-look">
        <h2 id="settings-look">Оформление</h2>
        <p>Выберите тему или следуйте настройкам системы.</p>
        <div class="theme-options" role="group" aria-labelledby="settings-look">
          {OPTIONS.map((option) => {
            const chosen = theme.choice === option.choice;
            return (
              <button
                type="button"
                key={option.choice}
                class={chosen ? 'chosen' : undefined}
                aria-pressed={chosen}
                onClick={() => theme.choose(option.choice)}
              >
                {option.icon()}
                <span>{option.label}</span>
                {chosen && <CheckIcon size={16} class="theme-check" />}
              </button>
            );
          })}
        </div>
      </section>
      <section class="settings-card" aria-labelledby="settings-about">
        <h2 id="settings-about">О приложении</h2>
        <p>Tezmar · версия {APP_VERSION}</p>
        <UpdateNote />
        <p class="notice">
          <InfoIcon size={16} />
          <span>{ABOUT_NOTICE}</span>
        </p>
      </section>
    </main>
  );
}
