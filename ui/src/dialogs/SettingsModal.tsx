// The application-wide settings dialog: a sidebar of tabs and the active
// tab's screen. Only the active tab is mounted, so switching tabs or closing
// the dialog discards a tab's unsaved local state.
import { type ReactNode, useEffect, useRef, useState } from 'react';

import { AppearanceSettings } from '../settings/AppearanceSettings';
import { ApplicationsSettings } from '../settings/ApplicationsSettings';
import { AssistantProviderSettings } from '../settings/AssistantProviderSettings';
import { PendingSettingsTab } from '../settings/PendingSettingsTab';
import {
  AboutTabIcon,
  AppearanceTabIcon,
  ApplicationsTabIcon,
  CloseIcon,
  McpTabIcon,
  ProviderTabIcon,
  SkillsTabIcon,
} from '../settings/settingsIcons';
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

  const latestClose = useRef(onClose);
  latestClose.current = onClose;
  useEffect(() => {
    if (!isOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        latestClose.current();
      }
    };
    document.addEventListener('keydown', onKey);
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => {
      document.removeEventListener('keydown', onKey);
      document.body.style.overflow = overflow;
    };
  }, [isOpen]);

  if (!isOpen) return null;
  return (
    <div
      className="settings-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="settings-modal" role="dialog" aria-modal="true" aria-labelledby="settings-modal-title">
        <header className="settings-modal__header">
          <h2 id="settings-modal-title">Settings</h2>
          <button type="button" className="settings-icon-button" title="Close" aria-label="Close" onClick={onClose}>
            <CloseIcon />
          </button>
        </header>
        <div className="settings-modal__body">
          <nav className="settings-sidebar" aria-label="Settings sections">
            {TABS.map((tab) => (
              <button
                key={tab.id}
                type="button"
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
            {active === 'skills' && <PendingSettingsTab title="Skills" />}
            {active === 'mcp_servers' && <PendingSettingsTab title="MCP Servers" />}
            {active === 'applications' && <ApplicationsSettings />}
            {active === 'appearance' && <AppearanceSettings />}
            {active === 'about' && <PendingSettingsTab title="About" />}
          </div>
        </div>
      </div>
    </div>
  );
}
