// The Add source form: the kind, the name, and the folder or the
// repository's address and ref. The tab holds the state; this draws it.
import { Button, IconButton } from '../components/Button';
import { Icon, type IconProps } from '../components/icons';
import { Field, TextField } from '../components/TextField';
import type { SkillSourceFormState } from './useSkillSourceForm';

const FolderIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
  </Icon>
);

const NO_CORRECTION = { spellCheck: false, autoCorrect: 'off', autoCapitalize: 'off' } as const;

export function SkillSourceForm({ form }: { form: SkillSourceFormState }) {
  const { kind, adding } = form;
  return (
    <form className="skills-form" aria-label="Add skill source" onSubmit={(event) => void form.add(event)} noValidate>
      <div className="skills-form__kind" role="radiogroup" aria-label="Source kind">
        {(['local', 'git'] as const).map((k) => (
          <button
            key={k}
            type="button"
            role="radio"
            aria-checked={kind === k}
            className={kind === k ? 'skills-form__kind-option is-selected' : 'skills-form__kind-option'}
            disabled={adding}
            onClick={() => form.switchKind(k)}
          >
            {k === 'local' ? 'Local' : 'Git'}
          </button>
        ))}
      </div>
      <TextField
        label="Name"
        placeholder="Company skills"
        value={form.name}
        onChange={(event) => form.typeName(event.target.value)}
      />
      {kind === 'local' ? (
        <Field as="label" label="Directory">
          <span className="skills-form__directory">
            <input
              className="settings-input settings-input--mono"
              placeholder="/path/to/skills"
              value={form.directory}
              {...NO_CORRECTION}
              onChange={(event) => form.setDirectory(event.target.value)}
            />
            <IconButton
              label="Choose directory"
              icon={<FolderIcon />}
              variant="secondary"
              onClick={() => void form.chooseDirectory()}
            />
          </span>
        </Field>
      ) : (
        <>
          <TextField
            label="Repository URL"
            mono
            placeholder="https://github.com/acme/skills.git"
            value={form.uri}
            {...NO_CORRECTION}
            onChange={(event) => form.typeUri(event.target.value)}
          />
          <TextField
            label="Ref"
            mono
            placeholder="main, tag, or commit"
            value={form.reference}
            {...NO_CORRECTION}
            onChange={(event) => form.setReference(event.target.value)}
          />
        </>
      )}
      <div className="skills-form__footer">
        <Button type="submit" variant="primary" disabled={!form.canAdd}>
          {adding ? 'Adding...' : 'Add Source'}
        </Button>
      </div>
    </form>
  );
}
