import { useEffect } from 'react';
import { Outlet } from 'react-router';

import { TerminalEmulatorWrapper } from '../composer/TerminalEmulatorWrapper';
import { useAssistantEvents } from '../stores/assistantEvents';
import { ApprovalToasts, TaskAttentionToasts } from './NotificationToasts';
import './MainLayout.css';

declare global {
  interface Window {
    hideSplashScreen?: () => void;
  }
}

export function MainLayout() {
  useEffect(() => {
    window.hideSplashScreen?.();
  }, []);
  useAssistantEvents();

  return (
    <div className="main-layout">
      <div className="toast-corner">
        <TaskAttentionToasts />
        <ApprovalToasts />
      </div>
      <TerminalEmulatorWrapper />
      <div className="main-layout__content">
        <Outlet />
      </div>
    </div>
  );
}
