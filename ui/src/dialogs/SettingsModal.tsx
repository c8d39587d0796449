// The application-wide settings dialog: a sidebar of tabs and the active
// tab's screen. Only the active tab is mounted, so switching tabs or closing
// the dialog discards a tab's unsaved local state.
import { type ReactNode, useState } from 'react';

import { AboutSettings } from '../updates/AboutSettings';
import { AppearanceSettings } from '../settings/AppearanceSettings';
import { ApplicationsSettings } from '../settings/ApplicationsSettings';
import { AssistantProviderSettings } from '../providers/AssistantProviderSettings';
import { McpServersSettings } from '../mcp/McpServersSettings';
import { SkillsSettings } from '../skills/SkillsSettings';
import { Dialog } from '../components/Dialog';
import {
  AboutTabIcon,
  AppearanceTabIcon,
  ApplicationsTabIcon,
  McpTabIcon,
  ProviderTabIcon,
  SkillsTabIcon,
} from '../components/icons';
import { rovingKeyDown } from '../components/useRovingFocus';
import '../settings/Settings.css';

export type SettingsTab = 'provider' | 'skills' | 'mcp_servers' | 'applications' | 'appearance' | 'about';

const TABS: { id: SettingsTab; label: string; icon: ReactNode }[] = [
  { id: 'provider', label: 'AI Provider', icon: <ProviderTabIcon /> },
  { id: 'skills', label: 'Skills', icon: <SkillsTabIcon /> },
  { id: 'mcp_servers', label: 'MCP Servers', icon: <McpTabIcon /> },
  { id: 'applications', label: 'Applications', icon: <ApplicationsTabIcon /> },
  { id: 'appearance', label: 'Appearance', icon: <AppearanceTabIcon /> },
  { id: 'about', label: 'About', icon: <AboutTabIcon /> },
];

const isTab = (value: unknown): value is SettingsTab => TABS.some((tab) => tab.id === value);

interface SettingsModalProps {
  isOpen: boolean;
  onClose(): void;
  initialTab?: string;
  initialProviderAction?: string | null;
}

export function SettingsModal({ isOpen, onClose, initialTab = 'provider', initialProviderAction }: SettingsModalProps) {
  const requested: SettingsTab = isTab(initialTab) ? initialTab : 'provider';
  const [active, setActive] = useState<SettingsTab>(requested);
  // Every opening starts on the requested tab, and a new request while open
  // switches to it.
  const [seen, setSeen] = useState({ isOpen, initialTab: requested });
  if (seen.isOpen !== isOpen || seen.initialTab !== requested) {
    setSeen({ isOpen, initialTab: requested });
    if (isOpen) setActive(requested);
  }

  return (
    <Dialog
      open={isOpen}
      onClose={onClose}
      title="Settings"
      closeButton
      className="settings-modal"
      backdropClassName="settings-backdrop"
      headerClassName="settings-modal__header"
    >
      <div className="settings-modal__body">
        <nav
          className="settings-sidebar"
          aria-label="Settings sections"
          onKeyDown={(event) =>
            rovingKeyDown(event, '.settings-sidebar__tab', 'vertical', (item) =>
              setActive(item.dataset.settingsTab as SettingsTab),
            )
          }
        >
          {TABS.map((tab) => (
            <button
              key={tab.id}
              type="button"
              tabIndex={tab.id === active ? 0 : -1}
              className={tab.id === active ? 'settings-sidebar__tab is-active' : 'settings-sidebar__tab'}
              aria-current={tab.id === active ? 'page' : undefined}
              title={tab.label}
              data-settings-tab={tab.id}
              onClick={() => setActive(tab.id)}
            >
              {tab.icon}
              <span className="settings-sidebar__label">{tab.label}</span>
            </button>
          ))}
        </nav>
        <div className="settings-content">
          {active === 'provider' && <AssistantProviderSettings initialAction={initialProviderAction ?? null} />}
          {active === 'skills' && <SkillsSettings />}
          {active === 'mcp_servers' && <McpServersSettings />}
          {active === 'applications' && <ApplicationsSettings />}
          {active === 'appearance' && <AppearanceSettings />}
          {active === 'about' && <AboutSettings />}
        </div>
      </div>
    </Dialog>
  );
}
