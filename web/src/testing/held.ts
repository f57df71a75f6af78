/** A call to the backend held by a test until it answers it: in any order, as the backend's
 * pools may. */
export interface HeldCall {
  command: string;
  args: Record<string, unknown>;
  answer(value: unknown): void;
  refuse(message: string): void;
}

/** A backend that holds the calls of `commands` and passes every other one to `rest`. */
export function holdCalls(
  commands: string[],
  rest: (command: string, args: Record<string, unknown>) => Promise<unknown>,
) {
  const held: HeldCall[] = [];
  const call = (command: string, args: Record<string, unknown>): Promise<unknown> =>
    commands.includes(command)
      ? new Promise((resolve, reject) => {
          const c: HeldCall = {
            command,
            args,
            answer: (value) => {
              held.splice(held.indexOf(c), 1);
              resolve(value);
            },
            refuse: (message) => {
              held.splice(held.indexOf(c), 1);
              reject(new Error(message));
            },
          };
          held.push(c);
        })
      : rest(command, args);
  /** The one call of `command` still held whose arguments include `args`. */
  const find = (command: string, args: Record<string, unknown>): HeldCall => {
    const found = held.filter(
      (c) => c.command === command && Object.entries(args).every(([k, v]) => Object.is(c.args[k], v)),
    );
    if (found.length !== 1) throw new Error(`${found.length} held calls of ${command} match ${JSON.stringify(args)}`);
    return found[0];
  };
  return { held, call, find };
}
