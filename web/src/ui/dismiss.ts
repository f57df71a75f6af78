import { useEffect, useRef, type MutableRef } from "preact/hooks";

/** Closes a popover on Escape and on a press outside it. A press on `opener`
 * (the button that toggles it) is left to that button, or it would close the
 * popover only for the button's click to open it again. */
export function useDismiss(
  box: MutableRef<HTMLElement | null>,
  onClose: () => void,
  opener?: MutableRef<HTMLElement | null>,
): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) close.current();
    };
    const press = (e: PointerEvent) => {
      const target = e.target as Node | null;
      if (!target || box.current?.contains(target) || opener?.current?.contains(target)) return;
      close.current();
    };
    document.addEventListener("keydown", key);
    document.addEventListener("pointerdown", press, true);
    return () => {
      document.removeEventListener("keydown", key);
      document.removeEventListener("pointerdown", press, true);
    };
  }, []);
}
