// The question an agent's run waits on, under the conversation: its choices
// (with an "Other" that takes free text) or a plain answer box, sent back
// with assistant_submit_user_input. The store drops the question once it is
// answered or its run ends, and with it the panel.
import { type KeyboardEvent, useEffect, useId, useRef, useState } from 'react';

import { assistantSubmitUserInput } from '../api/commands';
import { errorText } from '../api/core';
import { Button } from '../components/Button';
import { type PendingAskUser, useAssistantStore } from '../stores/assistantStore';
import { focusAfterCardLeft, firstControl, revealCard } from './approvalFocus';
import { ApprovalCard } from './ApprovalCard';
import { type AskUserChoices, buildAnswer, canSubmitAnswer, hasChoices, isMultiSelect, OTHER_INDEX } from './approvalModel';

const PLACEHOLDER = 'Type your answer… (Enter sends, Ctrl+Enter for a new line)';
const NO_CHOICES: AskUserChoices = { single: null, multi: [], otherTicked: false, text: '' };

export function AskUserPanel({ sessionId }: { sessionId: string | null | undefined }) {
  const pending = useAssistantStore((s) => (sessionId ? s.sessions[sessionId]?.pendingAskUser : null) ?? null);
  if (!pending) return null;
  // A new question starts from nothing: choices, text, error, collapse.
  return <AskUserQuestion key={pending.pendingId} question={pending} />;
}

function AskUserQuestion({ question }: { question: PendingAskUser }) {
  const [choices, setChoices] = useState<AskUserChoices>(NO_CHOICES);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState('');
  const [collapsed, setCollapsed] = useState(false);
  const inFlight = useRef(false);
  const mounted = useRef(true);
  const panel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    mounted.current = true;
    const el = panel.current;
    if (el) {
      // The first choice, or the answer box: the panel itself is no control.
      (firstControl(el) ?? el).focus({ preventScroll: true });
      const card = el.querySelector('.approval-card');
      if (card) revealCard(card);
    }
    return () => {
      mounted.current = false;
      focusAfterCardLeft();
    };
  }, []);

  const options = question.options ?? [];
  const withChoices = hasChoices(question);
  const multi = isMultiSelect(question);
  const canSubmit = canSubmitAnswer(question, choices, submitting);
  const group = `ask-user-${question.pendingId}`;
  // Each choice's name is its label, its description read after it.
  const uid = useId();

  const submit = () => {
    if (inFlight.current || !canSubmitAnswer(question, choices, false)) return;
    inFlight.current = true;
    setError('');
    setSubmitting(true);
    assistantSubmitUserInput(buildAnswer(question, choices)).catch((failure: unknown) => {
      inFlight.current = false;
      if (!mounted.current) return;
      setError(errorText(failure, 'Failed to submit answer.'));
      setSubmitting(false);
    });
  };

  const onAnswerKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey) return;
    event.preventDefault();
    event.stopPropagation();
    if (!event.ctrlKey && !event.metaKey) {
      submit();
      return;
    }
    // The line break goes into the field at once, caret after it, and the
    // state follows the field: a caret put back later would land behind
    // whatever was typed meanwhile.
    const box = event.currentTarget;
    const start = box.selectionStart ?? box.value.length;
    const end = box.selectionEnd ?? start;
    box.setRangeText('\n', start, end, 'end');
    const text = box.value;
    setChoices((c) => ({ ...c, text }));
  };

  // Enter confirms the chosen radio button or check box; text boxes and
  // buttons keep Enter for themselves.
  const onPanelKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'Enter' || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
    const target = event.target as HTMLElement;
    if (target instanceof HTMLTextAreaElement || target instanceof HTMLButtonElement) return;
    if (target instanceof HTMLInputElement && target.type !== 'radio' && target.type !== 'checkbox') return;
    event.preventDefault();
    submit();
  };

  const toggleMulti = (index: number) =>
    setChoices((c) => ({ ...c, multi: c.multi.includes(index) ? c.multi.filter((i) => i !== index) : [...c.multi, index] }));

  const answerBox = (rows: number) => (
    <textarea
      className="approval-input ask-user__answer"
      rows={rows}
      aria-label="Answer"
      placeholder={PLACEHOLDER}
      value={choices.text}
      disabled={submitting}
      onChange={(e) => {
        const text = e.target.value;
        setChoices((c) => ({ ...c, text }));
      }}
      onKeyDown={onAnswerKey}
    />
  );

  const otherOn = multi ? choices.otherTicked : choices.single === OTHER_INDEX;

  return (
    <div
      ref={panel}
      className="ask-user"
      role="dialog"
      aria-label="Agent question"
      tabIndex={-1}
      onKeyDown={onPanelKey}
    >
      <ApprovalCard
        tone="info"
        tag="AGENT IS ASKING"
        collapsed={collapsed}
        onToggle={() => setCollapsed((c) => !c)}
        noun="question"
        summary={<span className="approval-card__line">{question.question}</span>}
      >
        <p className="ask-user__question">{question.question}</p>
        {question.extraContext && <p className="ask-user__context">{question.extraContext}</p>}
        {withChoices ? (
          <div className="ask-user__choices" role={multi ? 'group' : 'radiogroup'} aria-label="Choices">
            {multi && <p className="approval-muted">Select all that apply.</p>}
            {options.map((option, index) => (
              <label key={index} className="ask-user__choice">
                <input
                  type={multi ? 'checkbox' : 'radio'}
                  name={group}
                  checked={multi ? choices.multi.includes(index) : choices.single === index}
                  disabled={submitting}
                  aria-labelledby={`${uid}-label-${index}`}
                  aria-describedby={option.description ? `${uid}-description-${index}` : undefined}
                  onChange={() => (multi ? toggleMulti(index) : setChoices((c) => ({ ...c, single: index })))}
                />
                <span className="ask-user__choice-text">
                  <span className="ask-user__label" id={`${uid}-label-${index}`}>
                    {option.label}
                  </span>
                  {option.description && (
                    <span className="ask-user__description" id={`${uid}-description-${index}`}>
                      {option.description}
                    </span>
                  )}
                </span>
              </label>
            ))}
            <label className="ask-user__choice">
              <input
                type={multi ? 'checkbox' : 'radio'}
                name={group}
                checked={otherOn}
                disabled={submitting}
                aria-labelledby={`${uid}-label-other`}
                aria-describedby={`${uid}-description-other`}
                onChange={() =>
                  setChoices((c) => (multi ? { ...c, otherTicked: !c.otherTicked } : { ...c, single: OTHER_INDEX }))
                }
              />
              <span className="ask-user__choice-text">
                <span className="ask-user__label" id={`${uid}-label-other`}>
                  Other
                </span>
                <span className="ask-user__description" id={`${uid}-description-other`}>
                  {multi ? 'Add a free-text answer.' : 'Type a free-text answer.'}
                </span>
              </span>
            </label>
            {otherOn && answerBox(3)}
          </div>
        ) : (
          answerBox(4)
        )}
        {error && (
          <p className="approval-error" role="alert">
            {error}
          </p>
        )}
        <div className="approval-actions">
          <Button size="sm" variant="primary" disabled={!canSubmit} onClick={submit}>
            {submitting ? 'Sending…' : 'Send answer'}
          </Button>
        </div>
      </ApprovalCard>
    </div>
  );
}
