// How the parts of the workspace page (the roster's Edit and "+ Add Agent")
// open the page's workspace settings dialog on a section.
import { createContext, useContext } from 'react';

import type { WorkspaceSettingsSelection } from '../dialogs/WorkspaceSettingsModal';

export type OpenWorkspaceSettings = (selection?: WorkspaceSettingsSelection) => void;

export const WorkspaceSettingsContext = createContext<OpenWorkspaceSettings | null>(null);

export const useOpenWorkspaceSettings = (): OpenWorkspaceSettings | null => useContext(WorkspaceSettingsContext);
