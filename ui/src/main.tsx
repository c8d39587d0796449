import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

// The global sheet comes first: every component's own rules, imported with
// the components below, must win over its base rules.
import './styles/global.css';
import './styles/common.css';
import { App } from './App';
import { initTheme } from './theme';

initTheme();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
