// The "/help" dialog: the composer's commands and keys.
import { Dialog } from '../components/Dialog';

const COMMANDS: [string, string, string?][] = [
  ['/help', 'Show this help.'],
  [
    '/compact',
    'Summarize older conversation history into a compact note to free up context. The recent messages stay verbatim.',
  ],
  [
    '/clear',
    'Delete the entire conversation history (messages, runs, tool calls). Artifacts, memories and tasks survive. Cannot be undone.',
  ],
  ['/settings', "Open the current workspace's settings.", 'workspace'],
  ['/fork <prompt>', 'Fork the current workspace, switch to it, and optionally start with the prompt.', 'workspace'],
  [
    '!<command>',
    'Run a command in the integrated terminal (switches to terminal mode). A bare ! just opens the terminal.',
    'workspace',
  ],
];

const KEYS: [string, string][] = [
  ['Enter', 'Send message (queued if the agent is working)'],
  ['Shift+Enter', 'New line'],
  ['Ctrl/Cmd+L', 'Focus the input'],
  ['Ctrl/Cmd+\\', 'Toggle terminal mode'],
  ['Ctrl+Shift+C / V', 'Copy / paste in the terminal (Cmd+C/V on macOS)'],
];

export function CommandHelpModal({ onClose }: { onClose(): void }) {
  return (
    <Dialog open onClose={onClose} title="Commands" label="Available commands" closeButton className="command-help">
      <table className="command-help__table">
        <tbody>
          {COMMANDS.map(([command, description, scope]) => (
            <tr key={command}>
              <td>
                <code>{command}</code>
              </td>
              <td>
                {description}
                {scope && <span className="command-help__scope">{scope}</span>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <h3>Keyboard</h3>
      <table className="command-help__table">
        <tbody>
          {KEYS.map(([keys, description]) => (
            <tr key={keys}>
              <td>
                <kbd>{keys}</kbd>
              </td>
              <td>{description}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="command-help__hint">Anything that doesn't start with / is sent to the agent.</p>
    </Dialog>
  );
}
