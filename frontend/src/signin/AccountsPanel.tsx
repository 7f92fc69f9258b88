// Apple ID and its menu with logout, the logout preference and the account mode.
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { key_selector } from '../shared/focus_keeper';
import { format_size } from '../labels/format_size';
import { plural_ru } from '../labels/plural';
import { email_lines, shorten_email } from '../session/shorten_email';
import { CaretIcon, ExitIcon, PlusIcon, TickIcon } from './icons';

export interface AccountEntry {
  id: string;
  email: string;
}

export interface AccountsPanelProps {
  accounts: AccountEntry[];
  activeId: string | null;
  checking?: boolean;
  locked: boolean;
  autoLogout: boolean;
  preferenceSaving?: boolean;
  keepDownloads?: boolean;
  keepDownloadsLocked?: boolean;
  onLocked(): void;
  onAdd(): void;
  onLogout(id: string, deleteFiles: boolean): Promise<boolean>;
  filesOf(email: string): Promise<{ count: number; bytes: number }>;
  onAutoLogoutChange?: (value: boolean) => void;
  onKeepDownloadsChange?: (value: boolean) => void;
  onSwitch?: (id: string) => void;
}

/** A hue from the e-mail, so one Apple ID keeps its colour. */
export function avatar_hue(email: string): number {
  let h = 7;
  for (const ch of email) h = (h * 31 + ch.codePointAt(0)!) % 360;
  return h;
}

export function avatar_letters(email: string): string {
  const letters = Array.from(email).filter((ch) => /[\p{L}\p{N}]/u.test(ch));
  return letters.length === 0 ? 'ID' : letters.slice(0, 2).join('').toUpperCase();
}

function Avatar({ email }: { email: string }) {
  return (
    <span class="qd-av" style={{ '--h': String(avatar_hue(email)) }} aria-hidden="true">
      {avatar_letters(email)}
    </span>
  );
}

export function account_status_line(checking: boolean, active: boolean, autoLogout: boolean): string {
  if (checking && !active) return 'Проверяем вход…';
  if (active) return autoLogout ? 'Выйдем после установки, если всё получится' : 'Вход выполнен';
  return 'Нужен для скачивания';
}

interface Question {
  id: string;
  summary: { count: number; bytes: number } | null;
  remove: boolean;
  running: boolean;
}

const MENU_ITEMS = '[role="menuitem"], [role="menuitemcheckbox"]';

/**
 * The address on at most two lines, its name and then its "@domain", whole in the tooltip. A line
 * too long for the plaque or the menu loses its middle to "…": the width decides, not a count.
 */
function Address({ email, tip = true }: { email: string; tip?: boolean }) {
  return (
    <b title={tip ? email : undefined} class="qd-addr">
      {email_lines(email).map((line, i) => (
        <span key={i} class="qd-addr-line">
          <span class="qd-addr-head">{line.head}</span>
          <span class="qd-addr-tail">{line.tail}</span>
        </span>
      ))}
    </b>
  );
}

export function AccountsPanel(p: AccountsPanelProps) {
  const checking = p.checking ?? false;
  const [open, setOpen] = useState(false);
  const [question, setQuestion] = useState<Question | null>(null);
  const asked = useRef<Question | null>(null);
  asked.current = question;
  const root = useRef<HTMLDivElement>(null);
  const plaqueId = useId();
  const plaque = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const danger = useRef<HTMLButtonElement>(null);
  const active = p.accounts.find((a) => a.id === p.activeId) ?? null;

  const guarded = (run: () => void) => {
    if (p.locked) p.onLocked();
    else if (!checking) run();
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    setQuestion(null);
    if (refocus) plaque.current?.focus();
  };

  // A question for an entry no longer listed goes away with it.
  if (question && !p.accounts.some((a) => a.id === question.id)) setQuestion(null);

  // The menu takes the focus in the drawing that shows it: a frame drawn between would show it with
  // no focus in it.
  useLayoutEffect(() => {
    if (open) menu.current?.querySelector<HTMLElement>(MENU_ITEMS)?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const press = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) close(false);
    };
    // Tab past the menu's last item (or any focus taken outside it) closes it, as menus do: an
    // open menu would otherwise stand over controls that hold the focus unseen.
    const leave = (e: FocusEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) close(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        close(true);
        return;
      }
      if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
      const items = [...(menu.current?.querySelectorAll<HTMLElement>(MENU_ITEMS) ?? [])];
      if (items.length === 0) return;
      e.preventDefault();
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = e.key === 'ArrowDown' ? (at + 1) % items.length : at <= 0 ? items.length - 1 : at - 1;
      items[next]!.focus();
    };
    document.addEventListener('pointerdown', press, true);
    document.addEventListener('focusin', leave);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('pointerdown', press, true);
      document.removeEventListener('focusin', leave);
      document.removeEventListener('keydown', key);
    };
  }, [open]);

  // The question takes the focus from the exit button it replaced, in the drawing that shows it.
  useLayoutEffect(() => {
    if (question && !question.running) danger.current?.focus();
  }, [question?.id]);

  const ask = (entry: AccountEntry) => {
    const q: Question = { id: entry.id, summary: null, remove: !p.keepDownloads, running: false };
    setQuestion(q);
    p.filesOf(entry.email).then(
      (summary) => {
        if (asked.current?.id === entry.id && summary.count > 0) setQuestion({ ...asked.current, summary });
      },
      () => {},
    );
  };

  const logout = (entry: AccountEntry) => {
    const q = asked.current!;
    // The question and its button go with the account: the plaque takes the focus they had.
    const held = !!root.current?.contains(document.activeElement);
    setQuestion({ ...q, running: true });
    p.onLogout(entry.id, q.summary !== null && q.remove).then((ok) => {
      if (ok) close(held);
      else if (asked.current) setQuestion({ ...asked.current, running: false });
    });
  };

  const status = account_status_line(checking, active !== null, p.autoLogout);

  return (
    <div class="qd-accwrap" ref={root}>
      {active ? (
        <button
          ref={plaque}
          id={plaqueId}
          type="button"
          class="qd-plaque"
          aria-haspopup="menu"
          aria-expanded={open}
          onClick={() => (open ? close(true) : setOpen(true))}
        >
          <Avatar email={active.email} />
          <span class="qd-meta">
            {/* The window shows a title as its own tooltip, which would stand over the open menu. */}
            <Address email={active.email} tip={!open} />
            <small>
              <i class="qd-dot" aria-hidden="true" />
              {status}
            </small>
          </span>
          <span class="qd-caret">
            <CaretIcon size={14} />
          </span>
        </button>
      ) : (
        <button
          ref={plaque}
          id={plaqueId}
          type="button"
          class="qd-plaque empty"
          aria-disabled={p.locked || checking ? 'true' : undefined}
          onClick={() => {
            if (!checking) guarded(p.onAdd);
          }}
        >
          <span class="qd-av add" aria-hidden="true">
            {checking ? <span class="qd-spin" /> : <PlusIcon size={16} />}
          </span>
          <span class="qd-meta">
            <b>Войти в Apple ID</b>
            <small>
              <i class="qd-dot off" aria-hidden="true" />
              {status}
            </small>
          </span>
        </button>
      )}
      {open && active && (
        // A focus that goes with a part of the menu stays in the menu: taken outside, it would close it.
        // Closed under a focus (a press outside it among them), it hands the focus to the plaque.
        <div class="qd-pop" role="menu" aria-label="Аккаунты Apple" ref={menu} data-focus-then={MENU_ITEMS} data-focus-popup={`[id="${plaqueId}"]`}>
          <div class="qd-cap">Аккаунты Apple</div>
          {p.accounts.map((entry) => {
            const isActive = entry.id === active.id;
            if (question?.id === entry.id) {
              return (
                // As the question goes, the account's row comes back, whose exit button takes the focus again.
                <div key={entry.id} class="qd-confirm" role="group" aria-label="Подтверждение выхода" data-focus-then={key_selector('exit:' + entry.id)}>
                  <p>
                    Выйти из <span title={entry.email}>{shorten_email(entry.email, 28)}</span>?
                  </p>
                  {question.summary && (
                    <label class="qd-box">
                      <input
                        type="checkbox"
                        checked={question.remove}
                        disabled={question.running}
                        onChange={(e) => setQuestion({ ...question, remove: (e.currentTarget as HTMLInputElement).checked })}
                      />
                      <span>
                        <b>Удалить скачанные файлы</b>
                        <small>
                          {question.summary.count} {plural_ru(question.summary.count, 'app')} · {format_size(question.summary.bytes)}
                        </small>
                      </span>
                    </label>
                  )}
                  <div class="qd-confirm-acts">
                    <button
                      type="button"
                      class="qd-mbtn"
                      disabled={question.running}
                      onClick={() => setQuestion(null)}
                    >
                      Отмена
                    </button>
                    <button
                      ref={danger}
                      type="button"
                      class="qd-mbtn danger"
                      // Unavailable while it signs out, yet not disabled: a disabled button drops its
                      // focus to the page's body, and a refusal leaves it in place for another try.
                      aria-disabled={question.running || checking ? 'true' : undefined}
                      onClick={() => {
                        if (!question.running) guarded(() => logout(entry));
                      }}
                    >
                      {question.running ? (
                        <>
                          <span class="qd-spin" aria-hidden="true" />
                          Выходим…
                        </>
                      ) : (
                        'Выйти'
                      )}
                    </button>
                  </div>
                </div>
              );
            }
            return (
              <div key={entry.id} class={isActive ? 'qd-accrow active' : 'qd-accrow'}>
                <button
                  type="button"
                  class="qd-accpick"
                  role="menuitem"
                  onClick={() => {
                    if (isActive || !p.onSwitch) close(true);
                    else guarded(() => {
                      p.onSwitch!(entry.id);
                      close(true);
                    });
                  }}
                >
                  <Avatar email={entry.email} />
                  <span class="qd-meta">
                    <Address email={entry.email} />
                    <small>{isActive ? 'Активен' : 'Выполнен вход'}</small>
                  </span>
                  {isActive && (
                    <span class="qd-acctick">
                      <TickIcon size={14} />
                    </span>
                  )}
                </button>
                <button
                  type="button"
                  class="qd-exit"
                  data-focus-key={'exit:' + entry.id}
                  aria-label={`Выйти из ${entry.email}`}
                  title="Выйти"
                  aria-disabled={p.locked || checking ? 'true' : undefined}
                  onClick={() => guarded(() => ask(entry))}
                >
                  <ExitIcon size={14} />
                </button>
              </div>
            );
          })}
          {p.onAutoLogoutChange && (
            <button
              type="button"
              class="qd-popcheck"
              role="menuitemcheckbox"
              aria-checked={p.autoLogout}
              aria-disabled={p.locked || p.preferenceSaving ? 'true' : undefined}
              onClick={() => {
                if (p.locked) p.onLocked();
                else if (!p.preferenceSaving) p.onAutoLogoutChange!(!p.autoLogout);
              }}
            >
              <span class={p.autoLogout ? 'qd-check on' : 'qd-check'} aria-hidden="true">
                {p.autoLogout && <TickIcon size={12} />}
              </span>
              Выйти после установки
            </button>
          )}
          {p.onKeepDownloadsChange && (
            <button
              type="button"
              class="qd-popcheck"
              role="menuitemcheckbox"
              aria-checked={p.keepDownloads ?? false}
              aria-disabled={p.locked || p.keepDownloadsLocked ? 'true' : undefined}
              onClick={() => {
                if (p.locked || p.keepDownloadsLocked) p.onLocked();
                else p.onKeepDownloadsChange!(!(p.keepDownloads ?? false));
              }}
            >
              <span class={p.keepDownloads ? 'qd-check on' : 'qd-check'} aria-hidden="true">
                {p.keepDownloads && <TickIcon size={12} />}
              </span>
              Хранить скачанные приложения
            </button>
          )}
          <button
            type="button"
            class="qd-addrow"
            role="menuitem"
            aria-disabled={p.locked || checking ? 'true' : undefined}
            onClick={() =>
              guarded(() => {
                // The row goes with the menu: the plaque holds the focus for the dialog to give back.
                close(true);
                p.onAdd();
              })
            }
          >
            <span class="qd-av add" aria-hidden="true">
              <PlusIcon size={14} />
            </span>
            <span class="qd-meta">
              <b>Добавить Apple ID</b>
              {p.accounts.length > 0 && <small>Текущий вход заменится</small>}
            </span>
          </button>
        </div>
      )}
    </div>
  );
}
