// A form field: its label above the control and an optional hint below.
// `Field` holds any control; `TextField` is the field of one text input or
// text area, which its label wraps.
import type { HTMLAttributes, InputHTMLAttributes, ReactNode, TextareaHTMLAttributes } from 'react';

interface FieldOwnProps {
  label: ReactNode;
  hint?: ReactNode;
}

export interface FieldProps extends FieldOwnProps, Omit<HTMLAttributes<HTMLElement>, 'children'> {
  children: ReactNode;
  // `label` wraps the control, so that a click on the label reaches it;
  // `div` (the default) holds several controls or one named by `htmlFor` or
  // by `labelId` through aria-labelledby.
  as?: 'div' | 'label';
  htmlFor?: string;
  labelId?: string;
}

const classes = (...names: (string | false | undefined)[]) => names.filter(Boolean).join(' ');

export function Field({ label, hint, children, as = 'div', htmlFor, labelId, className, ...rest }: FieldProps) {
  const Wrapper = as;
  return (
    <Wrapper className={classes('settings-field', className)} {...rest}>
      {htmlFor ? (
        <label id={labelId} htmlFor={htmlFor}>
          {label}
        </label>
      ) : (
        <span id={labelId}>{label}</span>
      )}
      {children}
      {hint && <span className="settings-hint">{hint}</span>}
    </Wrapper>
  );
}

interface TextControlProps extends FieldOwnProps {
  // Code, paths and addresses rather than prose.
  mono?: boolean;
  // Shown after the control, before the hint.
  children?: ReactNode;
}

type InputFieldProps = TextControlProps & { multiline?: false } & InputHTMLAttributes<HTMLInputElement>;
type AreaFieldProps = TextControlProps & { multiline: true } & TextareaHTMLAttributes<HTMLTextAreaElement>;
export type TextFieldProps = InputFieldProps | AreaFieldProps;

// The control takes `settings-input` and the screen's own classes: a text
// area brings its own (its height and line spacing differ between screens).
export function TextField(props: TextFieldProps) {
  return (
    <Field as="label" label={props.label} hint={props.hint}>
      {props.multiline ? textArea(props) : input(props)}
      {props.children}
    </Field>
  );
}

function input({ label, hint, mono, children, multiline, className, ...rest }: InputFieldProps) {
  return <input className={classes('settings-input', className, mono && 'settings-input--mono')} {...rest} />;
}

function textArea({ label, hint, mono, children, multiline, className, ...rest }: AreaFieldProps) {
  return <textarea className={classes('settings-input', className, mono && 'settings-input--mono')} {...rest} />;
}
