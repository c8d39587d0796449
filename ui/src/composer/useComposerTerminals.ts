// Which workspaces have a terminal open under the composer, which of them is
// full screen, and whether the card shows the route's terminal (terminal
// mode) or its field. A terminal stays mounted, hidden, while its workspace
// is left; it goes when its shell exits.
import { useCallback, useRef, useState } from 'react';

export function useComposerTerminals(routeId: string | null, hasWorkspace: boolean) {
  const [terminalMode, setTerminalMode] = useState(false);
  const [terminalWorkspaces, setTerminalWorkspaces] = useState<string[]>([]);
  const [fullscreenWorkspaces, setFullscreenWorkspaces] = useState<string[]>([]);
  // The "!" command the next terminal to mount runs.
  const pendingCommand = useRef<string | null>(null);

  const terminalShown = terminalMode && hasWorkspace && routeId !== null && terminalWorkspaces.includes(routeId);
  const fullscreen = terminalShown && routeId !== null && fullscreenWorkspaces.includes(routeId);

  const openTerminal = useCallback(() => {
    if (!hasWorkspace || routeId === null) return;
    setTerminalWorkspaces((list) => (list.includes(routeId) ? list : [...list, routeId]));
    setTerminalMode(true);
  }, [hasWorkspace, routeId]);

  const toggleFullscreen = useCallback(() => {
    if (routeId === null) return;
    setFullscreenWorkspaces((list) => (list.includes(routeId) ? list.filter((id) => id !== routeId) : [...list, routeId]));
  }, [routeId]);

  const shellExited = (id: string) => {
    setTerminalWorkspaces((list) => list.filter((x) => x !== id));
    setFullscreenWorkspaces((list) => list.filter((x) => x !== id));
    if (id === routeId) setTerminalMode(false);
  };

  const runInTerminal = (command: string | null) => {
    pendingCommand.current = command;
    openTerminal();
  };

  const consumeInitialCommand = useCallback(() => {
    const command = pendingCommand.current;
    pendingCommand.current = null;
    return command;
  }, []);

  return {
    terminalMode,
    setTerminalMode,
    terminalWorkspaces,
    fullscreenWorkspaces,
    terminalShown,
    fullscreen,
    openTerminal,
    toggleFullscreen,
    shellExited,
    runInTerminal,
    consumeInitialCommand,
  };
}
