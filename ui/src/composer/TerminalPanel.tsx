// Where a workspace's embedded terminal goes. Until the terminal is built
// the panel only says so and leads back to the chat.
import { Button } from '../components/Button';

export interface TerminalPanelProps {
  workspaceId: string;
  visible: boolean;
  fullscreen: boolean;
  consumeInitialCommand(): string | null;
  onToggleFullscreen(): void;
  onBackToChat(): void;
  onShellExit(): void;
}

export function TerminalPanel(props: TerminalPanelProps) {
  return (
    <div className="terminal-panel-placeholder" hidden={!props.visible} data-workspace-id={props.workspaceId}>
      <span>The terminal is not available yet.</span>
      <Button size="sm" onClick={props.onBackToChat}>
        Back to chat
      </Button>
    </div>
  );
}
