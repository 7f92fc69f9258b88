import { Fragment, type ComponentChildren } from 'preact';

/** The items one under another. */
export function join_lines(items: readonly ComponentChildren[]) {
  return items.map((item, i) => (
    <Fragment key={i}>
      {i > 0 && <br />}
      {item}
    </Fragment>
  ));
}
