/** The size of the engine's heap after a full collection, for tests that measure what the
 * page keeps. Node's modules are named at run time: the page is typed for the browser. */
export async function collectedHeap(): Promise<() => number> {
  const v8 = await import(/* @vite-ignore */ ["node", "v8"].join(":"));
  const vm = await import(/* @vite-ignore */ ["node", "vm"].join(":"));
  v8.setFlagsFromString("--expose-gc");
  const collect = vm.runInNewContext("gc") as () => void;
  return () => {
    collect();
    return v8.getHeapStatistics().used_heap_size as number;
  };
}
