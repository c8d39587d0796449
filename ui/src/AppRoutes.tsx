import { Navigate, Route, Routes } from 'react-router';

import { FleetIndexPage } from './fleet/FleetIndexPage';
import { FleetLayout } from './fleet/FleetLayout';
import { MainLayout } from './layout/MainLayout';
import { NotFoundPage } from './NotFoundPage';
import { WorkspacePage } from './workspace/WorkspacePage';

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<MainLayout />}>
        <Route path="/" element={<Navigate to="/fleet" replace />} />
        <Route element={<FleetLayout />}>
          <Route path="/fleet" element={<FleetIndexPage />} />
          <Route path="/workspace" element={<Navigate to="/fleet" replace />} />
          <Route path="/workspace/:workspaceId" element={<WorkspacePage />} />
        </Route>
        <Route path="*" element={<NotFoundPage />} />
      </Route>
    </Routes>
  );
}
