import {
  CertificateIcon,
  CheckIcon,
  ChevronRightIcon,
  CloudIcon,
  CloudOffIcon,
  CrossIcon,
  FileIcon,
  GridIcon,
  MinusCircleIcon,
  PersonIcon,
  QuestionIcon,
} from './icons';

export interface SummaryRow {
  key: string;
  mark: string;
  count: number | string;
  label: string;
  sub?: string | null;
  tone?: string | null;
  go?: string | null;
}

function Mark({ mark }: { mark: string }) {
  const picture = (() => {
    switch (mark) {
      case 'miss':
        return <CloudOffIcon size={14} />;
      case 'cloudok':
      case 'cloud':
        return <CloudIcon size={14} />;
      case 'inst':
        return <GridIcon size={14} />;
      case 'gap':
        return <MinusCircleIcon size={14} />;
      case 'accm':
        return <PersonIcon size={14} />;
      case 'entm':
        return <CertificateIcon size={14} />;
      case 'sel':
      case 'ok':
        return <CheckIcon size={14} />;
      case 'file':
        return <FileIcon size={14} />;
      case 'err':
        return <CrossIcon size={14} />;
      case 'q':
        return <QuestionIcon size={14} />;
      case 'wait':
        return <span class="qd-spin" />;
      default:
        return null;
    }
  })();
  // An empty square read as a picture that failed to load.
  if (picture === null) return null;
  return (
    <span class={'qd-smark ' + mark} aria-hidden="true">
      {picture}
    </span>
  );
}

function RowBody({ row, jumps }: { row: SummaryRow; jumps: boolean }) {
  return (
    <>
      <Mark mark={row.mark} />
      <span class="qd-scount qd-num">{row.count}</span>
      <span class="qd-slabel">
        {row.label}
        {row.sub ? <small>{row.sub}</small> : null}
      </span>
      {jumps && <ChevronRightIcon size={14} class="qd-schev" />}
    </>
  );
}

export interface SummaryRowsProps {
  rows?: SummaryRow[] | null;
  reading?: boolean;
  onGoto?: (go: string) => void;
}

/** The summary rows under a page header; a row that names a place jumps there. */
export function SummaryRows({ rows, reading = false, onGoto }: SummaryRowsProps) {
  if (rows && rows.length > 0) {
    return (
      <ul class="qd-summary">
        {rows.map((row) => {
          const cls = 'qd-srow' + (row.tone ? ' ' + row.tone : '');
          const jumps = !!row.go && !!onGoto;
          return (
            <li key={row.key}>
              {jumps ? (
                <button type="button" class={cls} title="Показать в списке" onClick={() => onGoto!(row.go!)}>
                  <RowBody row={row} jumps />
                </button>
              ) : (
                <div class={cls}>
                  <RowBody row={row} jumps={false} />
                </div>
              )}
            </li>
          );
        })}
      </ul>
    );
  }
  if (reading) {
    return (
      <ul class="qd-summary">
        <li>
          <div class="qd-srow" aria-live="polite">
            <Mark mark="wait" />
            <span class="qd-scount qd-num">—</span>
            <span class="qd-slabel">Читаем приложения…</span>
          </div>
        </li>
      </ul>
    );
  }
  return null;
}
