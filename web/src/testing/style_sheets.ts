/** Puts the page's own style sheets into the test document, so that a test can
 * ask what they give an element (the test runner hands style sheets imported
 * by the page over empty). Paths are from the web folder, where the tests run.
 * Node's file module is named at run time: the page is typed for the browser. */
export async function adoptStyleSheets(...paths: string[]): Promise<() => void> {
  const fs = await import(/* @vite-ignore */ ["node", "fs"].join(":"));
  const added = paths.map((path) => {
    const style = document.createElement("style");
    style.textContent = fs.readFileSync(path, "utf8");
    document.head.appendChild(style);
    return style;
  });
  return () => added.forEach((s) => s.remove());
}
