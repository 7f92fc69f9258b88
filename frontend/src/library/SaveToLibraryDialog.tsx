import { useEffect, useState } from 'preact/hooks';
import { in_desktop } from '../ipc/bridge';
import { apple_account } from '../ipc/commands';
import type { LibraryGroup } from '../ipc/records';
import type { IconMap } from '../shell/pages';
import { AppIconTile } from '../shared/AppIconTile';
import { SaveIcon } from '../shared/icons';
import { GroupPicker } from './GroupPicker';
import { LibraryDialogFrame } from './LibraryDialogFrame';
import { create_library_group, library_error_text, read_library, save_to_library, type SaveableApp } from './operations';

export interface SaveToLibraryDialogProps {
  apps: readonly SaveableApp[];
  icons: IconMap;
  onClose(): void;
  onSaved(): void;
}

const PREVIEW = 6;

function LibraryAppIcon({ app, icon }: { app: SaveableApp; icon: string | null | undefined }) {
  return (
    <span class="library-app-icon">
      <AppIconTile card={{ id: app.bundleId, name: app.name }} src={icon ?? null} />
    </span>
  );
}

export function SaveToLibraryDialog({ apps, icons, onClose, onSaved }: SaveToLibraryDialogProps) {
  const [groups, setGroups] = useState<LibraryGroup[] | null>(null);
  const [group, setGroup] = useState<string | null>(null);
  const [account, setAccount] = useState<string | null>(null);
  const [keepAccount, setKeepAccount] = useState(true);
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let alive = true;
    read_library().then(
      (data) => alive && setGroups(data.groups),
      (failure: unknown) => alive && setError(library_error_text(failure)),
    );
    if (in_desktop) {
      apple_account().then(
        (status) => alive && status.available && status.email && setAccount(status.email),
        () => {
          // Without an answer the dialog simply offers no account.
        },
      );
    }
    return () => {
      alive = false;
    };
  }, []);

  const without_icon = apps.some((app) => !icons[app.bundleId]);

  const create = (name: string) =>
    create_library_group(name).then((created) => {
      setGroups((list) => (list && !list.some((g) => g.id === created.id) ? [...list, created] : list));
      setGroup(created.id);
    });

  const save = () => {
    if (saving) return;
    setError('');
    setSaving(true);
    save_to_library(apps, icons, group, account !== null && keepAccount ? account : null).then(
      () => {
        setSaving(false);
        onSaved();
        onClose();
      },
      (failure: unknown) => {
        setSaving(false);
        setError(library_error_text(failure));
      },
    );
  };

  return (
    <LibraryDialogFrame title="Сохранить в библиотеку" onClose={onClose} busy={saving}>
      <p class="library-lead">
        {`Приложений: ${apps.length}. Сохраним названия, версии и иконки для будущей установки.`}
      </p>
      <div class="library-preview">
        {apps.slice(0, PREVIEW).map((app) => (
          <LibraryAppIcon key={app.bundleId} app={app} icon={icons[app.bundleId]} />
        ))}
        {apps.length > PREVIEW && <span class="library-more">+{apps.length - PREVIEW}</span>}
      </div>
      {without_icon && (
        <p class="library-note">
          Для приложений без доступной иконки сохраним название и версию. Ранее сохранённые иконки останутся в библиотеке.
        </p>
      )}
      <p class="library-label">Группа</p>
      {groups !== null ? (
        <GroupPicker groups={groups} value={group} onChange={setGroup} onCreate={create} disabled={saving} />
      ) : (
        error === '' && <p class="library-note">Загружаем группы…</p>
      )}
      {account !== null ? (
        <label class="library-account">
          <input type="checkbox" checked={keepAccount} disabled={saving} onChange={(e) => setKeepAccount((e.target as HTMLInputElement).checked)} />
          <span>
            Сохранить аккаунт <b>{account}</b>
            <small>Только адрес, без пароля и данных входа.</small>
          </span>
        </label>
      ) : (
        <p class="library-note">Можно сохранить без входа в Apple Account.</p>
      )}
      {error !== '' && (
        <p class="library-error" role="alert">
          {error}
        </p>
      )}
      <div class="library-actions">
        <button type="button" class="secondary" disabled={saving} onClick={onClose}>
          Отмена
        </button>
        {/* Unavailable while it saves, yet not disabled: a disabled button drops its focus to the
            page's body, and a refusal leaves it in place for another try. */}
        <button
          type="button"
          class="primary"
          disabled={groups === null || apps.length === 0}
          aria-disabled={saving ? 'true' : undefined}
          onClick={save}
        >
          {saving ? <span class="qd-spin" aria-hidden="true" /> : <SaveIcon size={16} />}
          Сохранить
        </button>
      </div>
    </LibraryDialogFrame>
  );
}
