/** A backend's own words about a failure (a path, a server's answer), shown
 * apart from the page's sentence: quoted, smaller and in its own spelling,
 * since the page cannot translate it. */
export function TechDetail(props: { text: string }) {
  return (
    <q class="tech-detail" translate={false}>
      {props.text}
    </q>
  );
}
