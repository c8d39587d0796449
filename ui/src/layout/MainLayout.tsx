import { useEffect } from 'react';
import { Outlet } from 'react-router';

import { ComposerWrapper } from '../composer/ComposerWrapper';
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
    // The page comes first in the document, so that the keyboard starts at
    // its top bar; the composer and the toasts are placed by their styles.
    <div className="main-layout">
      <div className="main-layout__content">
        <Outlet />
      </div>
      <ComposerWrapper />
      <div className="toast-corner">
        <TaskAttentionToasts />
        <ApprovalToasts />
      </div>
    </div>
  );
}
