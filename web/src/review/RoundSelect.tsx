import type { Round } from "./logic";

/** One end of the selected span: a round picked by its number. */
export function RoundSelect(props: {
  label: string;
  name: string;
  rounds: readonly Round[];
  value: number;
  disabled: boolean;
  /** The text of one round in the list. */
  option: (round: Round) => string;
  onChange: (round: number) => void;
}) {
  return (
    <label>
      {props.label}
      <select
        name={props.name}
        value={String(props.value)}
        disabled={props.disabled}
        onChange={(e) => props.onChange(Number((e.target as HTMLSelectElement).value))}
      >
        {props.rounds.map((r) => (
          <option key={r.number} value={String(r.number)}>
            {props.option(r)}
          </option>
        ))}
      </select>
    </label>
  );
}
