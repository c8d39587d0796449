// An on/off switch with its label, a checkbox underneath for the keyboard
// and assistive technology.
interface SwitchProps {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange(checked: boolean): void;
}

export function Switch({ label, checked, disabled = false, onChange }: SwitchProps) {
  return (
    <label className={disabled ? 'ws-switch is-disabled' : 'ws-switch'}>
      <input
        type="checkbox"
        role="switch"
        className="ws-switch__input"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.target.checked)}
      />
      <span className="ws-switch__track" aria-hidden="true">
        <span className="ws-switch__thumb" />
      </span>
      <span className="ws-switch__label">{label}</span>
    </label>
  );
}
