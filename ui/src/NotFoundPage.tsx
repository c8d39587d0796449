import { Link } from 'react-router';

export function NotFoundPage() {
  return (
    <div className="not-found">
      <h1>404</h1>
      <h2>Page Not Found</h2>
      <p>The page you are looking for doesn&apos;t exist or has been moved.</p>
      <Link to="/" className="button button--primary">
        Go back to Home
      </Link>
    </div>
  );
}
