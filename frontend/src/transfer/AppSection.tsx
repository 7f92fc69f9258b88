import type { ComponentChildren } from 'preact';
import { shorten_email } from '../session/shorten_email';
import { CertificateIcon, CheckIcon, CloudIcon, CloudOffIcon, PersonIcon, QuestionIcon, StoreIcon } from '../shared/icons';
import type { SectionView } from './list_view';

export interface AppSectionProps {
  section: SectionView;
  running: boolean;
  signingIn: boolean;
  children: ComponentChildren;
  onLogin(section: SectionView): void;
  onRecheck(): void;
  onToggleAll(ids: string[]): void;
}

function SectionIcon({ kind }: { kind: SectionView['kind'] }) {
  switch (kind) {
    case 'miss':
      return <CloudOffIcon size={16} />;
    case 'cloud':
      return <CloudIcon size={16} />;
    case 'oth':
      return <PersonIcon size={16} />;
    case 'ent':
      return <CertificateIcon size={16} />;
    case 'other':
      return <StoreIcon size={16} />;
    default:
      return <QuestionIcon size={16} />;
  }
}

/** A group of the list with its title, explanation and actions. */
export function AppSection({ section, running, signingIn, children, onLogin, onRecheck, onToggleAll }: AppSectionProps) {
  return (
    <section class={`qd-sec ${section.kind}`} data-jump={section.jump ?? undefined} aria-label={section.title} data-focus-region>
      <header class="qd-sec-head">
        <span class={`qd-sec-ic ${section.kind}`} aria-hidden="true">
          <SectionIcon kind={section.kind} />
        </span>
        <div class="qd-sec-title">
          <h3>
            {section.title} <span class="qd-num">{section.cards.length}</span>
          </h3>
          {section.email && (
            <span class="qd-sec-mail" title={section.email}>
              {shorten_email(section.email, 32)}
            </span>
          )}
          {section.kind === 'oth' && section.signedInMatch && (
            <span class="qd-pill ok">
              <CheckIcon size={11} />
              вход выполнен
            </span>
          )}
          {section.lines.map((line, i) => (
            <p key={i} class="qd-sec-line">
              {line}
            </p>
          ))}
        </div>
        {!running && (
          <div class="qd-sec-acts">
            {section.kind === 'oth' && !section.signedInMatch && (
              // Unavailable while a sign-in is open, yet not disabled: a disabled button drops its
              // focus to the page's body, and the dialog had nothing to give it back to.
              <button
                type="button"
                class="secondary"
                aria-disabled={signingIn ? 'true' : undefined}
                onClick={() => {
                  if (!signingIn) onLogin(section);
                }}
              >
                Войти
              </button>
            )}
            {section.retry && (
              <button type="button" class="secondary" onClick={onRecheck}>
                Проверить снова
              </button>
            )}
            {section.selectIds.length > 0 && (
              <button type="button" class="secondary" onClick={() => onToggleAll(section.selectIds)}>
                {section.allSelected ? 'Снять отметки' : 'Отметить все'}
              </button>
            )}
          </div>
        )}
      </header>
      {children}
    </section>
  );
}
